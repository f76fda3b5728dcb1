// Crash repair and the folder lock it rests on: the rows a crash left pending are brought
// in step with the files on disk when a program opens the library alone, and a save whose
// file could not be written settles its row the same way at once.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/fs.h"
#include "library/library.h"
#include "library/library_internal.h"
#include "library/png_file_facts.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Pause between looks at a folder that a cleanup command holds to itself.
constexpr std::chrono::milliseconds FOLDER_LOCK_RETRY_PAUSE{50};

// Removes the temporary files that write_file_atomically may have left beside `target`;
// one that cannot be removed stays.
void remove_temp_files_beside(const fs::path& target) {
  const std::string suffix = "-" + target.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(TEMP_FILE_PREFIX) && name.ends_with(suffix)) fs::remove(entry.path(), ec);
  }
}

}  // namespace

void PictureLibrary::lock_folder_and_repair() {
  folder_lock_fd_ = ::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_lock_fd_ < 0) {
    throw LibraryError("无法打开输出文件夹：" + output_dir_.string() + "：" +
                       std::generic_category().message(errno));
  }
  // Pending rows of a program that is running are its saves in progress: they are only
  // repaired when this is the one program that has the library open.
  if (::flock(folder_lock_fd_, LOCK_EX | LOCK_NB) == 0) repair_pending_rows();
  // A cleanup command holds the folder to itself for a while: wait for it as for a busy
  // file, never without end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(LIBRARY_BUSY_TIMEOUT_MS);
  while (::flock(folder_lock_fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(FOLDER_LOCK_RETRY_PAUSE);
    } else if (errno != EINTR) {
      throw LibraryError("无法锁定输出文件夹：" + output_dir_.string() + "：" +
                         std::generic_category().message(errno));
    }
  }
}

void PictureLibrary::repair_pending_rows() {
  std::vector<std::tuple<int64_t, std::string, int64_t>> pending;
  {
    Statement rows(db_, "SELECT id, path, state FROM pictures WHERE state != 0", "读取图库");
    while (rows.step()) pending.emplace_back(rows.int_at(0), rows.text_at(1), rows.int_at(2));
  }
  for (const auto& [id, path, state] : pending) settle_row(id, path, state);
}

void PictureLibrary::settle_row(int64_t id, const std::string& path, int64_t state) {
  const fs::path file = output_dir_ / path;
  remove_temp_files_beside(file);
  const std::optional<PngFileFacts> facts = inspect_png_file(file);
  if (facts && facts->whole) {
    Statement adopt(db_,
                    "UPDATE pictures SET state = 0, width = ?, height = ?, png_bytes = ?, "
                    "change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                    "修复图库记录");
    adopt.bind(1, facts->width).bind(2, facts->height).bind(3, facts->bytes).bind(4, id).run();
  } else if (state == kSaving) {
    Statement drop(db_, "DELETE FROM pictures WHERE id = ?", "修复图库记录");
    drop.bind(1, id).run();
  } else {
    // An upgrade of a file that was gone already: the row stays, as for any file the
    // user deleted, so that the picture is not collected again.
    Statement keep(db_, "UPDATE pictures SET state = 0 WHERE id = ?", "修复图库记录");
    keep.bind(1, id).run();
  }
}

void PictureLibrary::settle_after_failed_write(int64_t id, const std::string& path) {
  try {
    Statement row(db_, "SELECT state FROM pictures WHERE id = ?", "读取图库记录");
    if (row.bind(1, id).step()) settle_row(id, path, row.int_at(0));
  } catch (const LibraryError&) {
    // The row stays pending; the next open of the library settles it the same way.
  }
}

}  // namespace marlowen
