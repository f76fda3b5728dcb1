#include "worker/working_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace marlowen {

namespace {

// Throws the failure to lock the folder `shown` for the system's `error`.
[[noreturn]] void throw_lock_failure(const std::string& shown, int error) {
  if (error == EWOULDBLOCK) {
    throw WorkingFolderInUse("另一个 Marlowen 窗口正在使用此工作文件夹：" + shown);
  }
  throw std::runtime_error("无法锁定工作文件夹 " + shown + "：" +
                           std::generic_category().message(error));
}

}  // namespace

WorkingFolderLock::WorkingFolderLock(const std::filesystem::path& folder) {
  const std::string shown = std::filesystem::absolute(folder).string();
  // O_CLOEXEC: a browser started under the lock must not keep it after we have ended.
  fd_ = ::open((folder / WORKING_FOLDER_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_lock_failure(shown, errno);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    throw_lock_failure(shown, error);
  }
}

WorkingFolderLock::~WorkingFolderLock() {
  ::close(fd_);
}

}  // namespace marlowen
