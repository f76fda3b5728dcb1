/*
 * Turns a row's path into a place below an output folder, tells what stands there, and writes
 * pictures to it. The test by words alone comes first in row_file_state; the two writing functions
 * do not make it, so their callers must call file_inside before them. They resolve the parent
 * folder once with place_below and then work by name inside that descriptor.
 */
#include "library/folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "common/fs.h"
#include "library/picture_names.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// True when the name `name` of the open folder `folder` is taken by anything, a link too.
// A name that cannot be looked at counts as free: the write to it says why it fails.
bool name_taken_at(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::optional<fs::path> file_inside(const fs::path& folder, std::string_view row_path) {
  const fs::path relative(row_path);
  // A NUL byte would cut the path short where it is passed on as a C string, so the file reached
  // would not be the one checked. A path ending in a slash, such as "a/", has no file name and is
  // refused too.
  if (row_path.empty() || row_path.find('\0') != std::string_view::npos || relative.is_absolute() ||
      relative.has_root_name() || !relative.has_filename()) {
    return std::nullopt;
  }
  for (const fs::path& part : relative) {
    // "a/../b.png" is refused although it would stay inside: no component is resolved here.
    if (part == "..") return std::nullopt;
  }
  return (folder.empty() ? fs::path(".") : folder) / relative;
}

RowFileState row_file_state(int folder_fd, const fs::path& folder, std::string_view row_path,
                            PlaceBelow* reached) {
  if (!file_inside(folder, row_path)) return RowFileState::kOutside;
  switch (path_state_below(folder_fd, folder, fs::path(row_path), reached)) {
    case PathState::kPresent:
      return RowFileState::kPresent;
    case PathState::kGone:
      return RowFileState::kGone;
    case PathState::kForeignLink:
      return RowFileState::kForeignLink;
    case PathState::kUnknown:
      break;
  }
  return RowFileState::kUnknown;
}

std::string publish_new_picture(int folder_fd, const fs::path& folder, const std::string& path,
                                std::string_view bytes,
                                const std::function<bool(const std::string&)>& recorded) {
  const PlaceBelow place = place_below(folder_fd, folder, path);
  std::set<std::string> tried;
  const auto taken = [&](const std::string& name) {
    // Names already lost to another program stay out, even if the disk shows them free again.
    return tried.contains(name) || (recorded && recorded(name)) ||
           name_taken_at(place.folder.get(), fs::path(name).filename().string());
  };
  std::string candidate = free_picture_path(path, taken);
  for (int attempt = 1;; ++attempt) {
    try {
      publish_new_file_at(place.folder.get(), fs::path(candidate).filename().string(),
                          folder / candidate, bytes);
      return candidate;
    } catch (const fs::filesystem_error& e) {
      // Only a taken name is worth another try; the 16th such failure in a row is rethrown.
      if (e.code() != std::errc::file_exists || attempt == PUBLISH_ATTEMPTS) throw;
    }
    tried.insert(candidate);
    candidate = free_picture_path(path, taken);
  }
}

void replace_picture(int folder_fd, const fs::path& folder, const std::string& path,
                     std::string_view bytes) {
  const PlaceBelow place = place_below(folder_fd, folder, path);
  write_file_atomically_at(place.folder.get(), place.name, folder / path, bytes);
}

}  // namespace marlowen
