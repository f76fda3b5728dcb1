/*
 * Looks into a folder's picture library, packs what it finds into a plain summary and words that
 * summary as one line of text. A read checks that the place exists, opens the library, takes its
 * totals and then its latest rows, which are filtered against the disk. The summary's state
 * decides which of its fields the text uses.
 */
#include "panel/library_summary.h"

#include <exception>
#include <system_error>

#include "common/byte_size_text.h"
#include "library/folder_files.h"
#include "library/library.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

// The rows of `stored` whose file is still in `output_dir`, as the gallery shows them. A
// row that leads out of the folder, or to a symbolic link, is not shown: the gallery
// opens what it shows.
std::vector<GalleryPicture> pictures_on_disk(const fs::path& output_dir,
                                             const std::vector<StoredPicture>& stored) {
  std::vector<GalleryPicture> pictures;
  for (const StoredPicture& picture : stored) {
    const std::optional<fs::path> inside = file_inside(output_dir, picture.record.path);
    if (!inside) continue;
    const fs::path file = fs::absolute(*inside);
    std::error_code ec;
    // symlink_status does not follow links, so a link to a picture counts as a link and is
    // skipped, as is a file whose status cannot be read.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    pictures.push_back({QString::fromStdString(file.string()), false, picture.record.width,
                        picture.record.height, QString::fromStdString(picture.record.prompt)});
  }
  return pictures;
}

}  // namespace

QString size_text(int64_t bytes) {
  return QString::fromStdString(byte_size_text(bytes));
}

LibrarySummary read_library_summary(const fs::path& output_dir, const std::string& library_url,
                                    size_t latest_limit) {
  LibrarySummary summary;
  std::error_code ec;
  const fs::path place = library_url.empty() ? output_dir / LIBRARY_FILE_NAME : output_dir;
  // With the error code, a failed check does not throw: it counts as "not there" and leaves the
  // state at kAbsent.
  if (!fs::exists(place, ec)) return summary;
  try {
    const std::unique_ptr<PictureLibrary> library =
        PictureLibrary::open_existing(output_dir, library_url);
    const LibraryTotals totals = library->totals();
    summary.pictures = totals.pictures;
    summary.bytes = totals.bytes;
    summary.latest = pictures_on_disk(output_dir, library->latest(latest_limit));
    // Set last, so that kRead means both the totals and the pictures were read.
    summary.state = LibrarySummary::State::kRead;
  } catch (const std::exception& e) {
    // The totals may already be filled in when reading the latest pictures throws; clearing drops
    // such a half-read result.
    summary = {};
    summary.state = LibrarySummary::State::kUnreadable;
    summary.error = QString::fromUtf8(e.what());
  }
  return summary;
}

QString library_line_text(const LibrarySummary& summary) {
  switch (summary.state) {
    case LibrarySummary::State::kAbsent:
      return QStringLiteral("图库：暂无");
    case LibrarySummary::State::kRead:
      return QStringLiteral("图库：%1 张，%2").arg(summary.pictures).arg(size_text(summary.bytes));
    case LibrarySummary::State::kUnreadable:
      break;
  }
  return QStringLiteral("图库：无法打开");
}

}  // namespace marlowen
