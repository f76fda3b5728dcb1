// The reports on a whole library (all_paths, totals, stats, find, check) that the
// `marlowen-library` command and the window's library line show, and forget, which removes
// the rows that check finds without file.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "library/folder_files.h"
#include "library/library.h"
#include "library/png_file_facts.h"

namespace marlowen {
namespace fs = std::filesystem;

// Looks the path up through the descriptor opened by lock_folder_and_repair, so the folder must be
// open and locked before this is called.
RowFileState PictureLibrary::file_state(const std::string& path) const {
  return row_file_state(folder_lock_fd_, output_dir_, path);
}

std::vector<std::string> PictureLibrary::all_paths() {
  return store_->own_paths();
}

// In a shared library this counts the rows of every place, while all_paths and check cover this
// folder's own rows alone.
LibraryTotals PictureLibrary::totals() {
  return store_->totals();
}

LibraryStats PictureLibrary::stats() {
  return store_->stats();
}

std::vector<PictureRecord> PictureLibrary::find(std::string_view text) {
  std::vector<PictureRecord> found;
  // Only the record is kept, moved out of the store's result; the id and saved_at are dropped, and
  // the store's order, newest first, stays.
  for (StoredPicture& picture : store_->find(text)) found.push_back(std::move(picture.record));
  return found;
}

// Compares in both directions: first each own row with its file, then each PNG on disk with the
// rows.
CheckReport PictureLibrary::check() {
  CheckReport report;
  std::set<std::string> recorded;
  for (const RowSizes& row : store_->own_sizes()) {
    // Recorded before the file is looked at, so that a row reported below as changed or unchecked
    // doesn't have its file listed as unrecorded too.
    recorded.insert(row.path);
    PlaceBelow place;
    // Only kPresent leaves the switch for the inspection; the other cases go on to the next row.
    // The call also fills `place`, through which the file is then read.
    switch (row_file_state(folder_lock_fd_, output_dir_, row.path, &place)) {
      case RowFileState::kPresent:
        break;
      case RowFileState::kGone:
        report.missing.emplace_back(row.id, row.path);
        continue;
      case RowFileState::kOutside:
        report.outside.emplace_back(row.id, row.path);
        continue;
      case RowFileState::kForeignLink:
        report.foreign_link.emplace_back(row.id, row.path);
        continue;
      case RowFileState::kUnknown:
        report.unchecked.emplace_back(row.id, row.path);
        continue;
    }
    const std::optional<PngFileFacts> facts = inspect_png_file_at(place.folder.get(), place.name);
    // The empty result is tested first because the later terms dereference it. A whole 800x600
    // file of 1200 bytes whose row says 1000 is reported as changed.
    if (!facts || !facts->whole || facts->width != row.width || facts->height != row.height ||
        facts->bytes != row.png_bytes) {
      report.changed.push_back(row.path);
    }
  }
  const std::vector<std::string> taken_over_paths = store_->taken_over_paths();
  const std::set<std::string> taken_over(taken_over_paths.begin(), taken_over_paths.end());
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(output_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // symlink_status doesn't follow links, so a link to a PNG is skipped, as is a name ending in
    // ".PNG".
    if (!fs::is_regular_file(entry.symlink_status(ec)) || entry.path().extension() != ".png" ||
        name.starts_with(TEMP_FILE_PREFIX)) {
      continue;
    }
    // Brought to the form of the rows' paths, relative with '/' separators, or the lookups would
    // not match.
    const std::string path = entry.path().lexically_relative(output_dir_).generic_string();
    if (recorded.contains(path)) continue;
    (taken_over.contains(path) ? report.taken_over : report.unrecorded).push_back(path);
  }
  report.not_taken_in = store_->rows_not_taken_in();
  // A directory walk has no fixed order; sorting keeps reports of the same folder alike.
  std::sort(report.unrecorded.begin(), report.unrecorded.end());
  std::sort(report.taken_over.begin(), report.taken_over.end());
  return report;
}

// Removes rows, not files, and doesn't check the ids itself: the caller chooses those fit to
// forget.
int64_t PictureLibrary::forget(const std::vector<int64_t>& ids) {
  WriteTransaction transaction = begin_write();
  int64_t removed = 0;
  // Ids without a row add nothing: {5, 5, 9} with only row 5 present returns 1.
  for (const int64_t id : ids) removed += store_->remove(id) ? 1 : 0;
  transaction.commit();
  return removed;
}

}  // namespace marlowen
