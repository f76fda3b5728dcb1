// Crash repair and the folder lock it rests on: the rows a crash left pending are brought
// in step with the files on disk when a program opens the library alone, and a save whose
// file could not be written settles its row the same way at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "library/folder_files.h"
#include "library/library.h"
#include "library/png_file_facts.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Pause between looks at a folder that a cleanup command holds to itself.
constexpr std::chrono::milliseconds FOLDER_LOCK_RETRY_PAUSE{50};

// Removes the temporary files that a write may have left beside the file `name` of the
// open folder `folder`, through that folder's descriptor; one that cannot be removed stays.
void remove_temp_files_beside(int folder, const std::string& name) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  const std::string suffix = "-" + name;
  std::vector<std::string> temps;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name.starts_with(TEMP_FILE_PREFIX) && entry_name.ends_with(suffix)) {
      temps.emplace_back(entry_name);
    }
  }
  ::closedir(dir);
  for (const std::string& temp : temps) ::unlinkat(folder, temp.c_str(), 0);
}

}  // namespace

void PictureLibrary::lock_folder_and_repair() {
  folder_lock_fd_ = ::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_lock_fd_ < 0) {
    throw LibraryError("无法打开输出文件夹：" + output_dir_.string() + "：" +
                       std::generic_category().message(errno));
  }
  try {
    share_folder_and_claim_place();
  } catch (...) {
    ::close(std::exchange(folder_lock_fd_, -1));  // the lock goes with it
    throw;
  }
}

void PictureLibrary::share_folder_and_claim_place() {
  // Pending rows of a program that is running are its saves in progress: they are only
  // repaired when this is the one program that has the library open, and has claimed its
  // place in a shared one (no computer with the same id uses it).
  const bool alone = ::flock(folder_lock_fd_, LOCK_EX | LOCK_NB) == 0;
  if (alone) {
    store_->claim_place(true);
    repair_pending_rows();
  }
  // A cleanup command holds the folder to itself for a while: wait for it as for a busy
  // file, never without end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(LIBRARY_BUSY_TIMEOUT_MS);
  while (::flock(folder_lock_fd_, LOCK_SH | LOCK_NB) != 0) {
    if (interrupt_) interrupt_->check();
    if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(FOLDER_LOCK_RETRY_PAUSE);
    } else if (errno != EINTR) {
      throw LibraryError("无法锁定输出文件夹：" + output_dir_.string() + "：" +
                         std::generic_category().message(errno));
    }
  }
  if (!alone) store_->claim_place(false);
}

void PictureLibrary::repair_pending_rows() {
  for (const PendingRow& row : store_->own_pending()) {
    settle_row(row.id, row.path, row.state, false);
  }
}

void PictureLibrary::settle_row(int64_t id, const std::string& path, int64_t state,
                                bool write_failed) {
  // A row that leads outside the folder is not this program's: nothing is touched for it.
  if (!file_inside(output_dir_, path)) return;
  std::optional<PngFileFacts> facts;
  try {
    const PlaceBelow place = place_below(folder_lock_fd_, output_dir_, path);
    remove_temp_files_beside(place.folder.get(), place.name);
    struct stat st {};
    const bool there =
        ::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT && !write_failed) return;
    facts = inspect_png_file_at(place.folder.get(), place.name);
  } catch (const fs::filesystem_error& e) {
    // A file that cannot be reached now (another account's link, no access, a network
    // folder away) leaves a crash's row pending: only a file that is gone lets it go. The
    // row of a write that just failed is settled as without file.
    if (e.code() != std::errc::no_such_file_or_directory &&
        e.code() != std::errc::not_a_directory && !write_failed) {
      return;
    }
  }
  if (facts && facts->whole) {
    store_->adopt(id, facts->width, facts->height, facts->bytes);
  } else if (state == kSaving) {
    store_->remove(id);
  } else {
    // An upgrade of a file that was gone already: the row stays, as for any file the
    // user deleted, so that the picture is not collected again.
    store_->settle_written(id);
  }
}

void PictureLibrary::settle_after_failed_write(int64_t id, const std::string& path) {
  try {
    // A row that leads outside the folder is not this program's: nothing is touched for it.
    if (!file_inside(output_dir_, path)) return;
    const std::optional<int64_t> state = store_->state(id);
    if (state == kSaving) {
      store_->remove(id);  // no file of its own: whatever has the name is another's
    } else if (state) {
      settle_row(id, path, *state, true);
    }
  } catch (const LibraryError&) {
    // The row stays pending; the next open of the library settles it the same way.
  }
}

}  // namespace marlowen
