// The lock that keeps two programs (windows or marlowen-run) out of one working folder,
// whose browser profile and log files only one of them may use at a time.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace marlowen {

// The lock file, in the working folder. The lock is the kernel's flock on it, which ends
// with the process that holds it, however it ends. Its content names the holder ("window
// 1234" or "runner 1234"), for the refusal of another program alone: it is read as any
// input is, and a content that names no holder makes the refusal name none.
inline constexpr const char* WORKING_FOLDER_LOCK_FILE = ".marlowen.lock";

// The programs that take a working folder's lock.
enum class FolderHolder {
  kWindow,  // the window, "Marlowen 窗口"
  kRunner,  // the headless runner, "marlowen-run"
};

// Another program holds the lock of the working folder.
class WorkingFolderInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds the working folder's lock from its construction to its destruction. Any thread
// may make or destroy one. Programs this process starts do not inherit the lock.
class WorkingFolderLock {
 public:
  // Takes the lock of `folder` (an existing folder) without waiting, creating the lock
  // file when missing, and records `self` with this process's id in it (a record that
  // cannot be written only leaves others' refusals without a holder's name; a lock file
  // that is a symbolic link is not followed, but refused as a failure to lock). Throws
  // WorkingFolderInUse when another holder has it (another process, or another
  // WorkingFolderLock of this one), saying "此工作文件夹正被 {holder}（进程 {pid}）使用：
  // {absolute folder}" as its record names it, or "此工作文件夹正被另一个程序使用：{folder}"
  // when the record names no holder; throws std::runtime_error with the folder and the
  // system's reason when the lock file cannot be opened or locked.
  WorkingFolderLock(const std::filesystem::path& folder, FolderHolder self);
  WorkingFolderLock(const WorkingFolderLock&) = delete;
  WorkingFolderLock& operator=(const WorkingFolderLock&) = delete;
  // Releases the lock. The lock file stays: removed, two programs could each lock a file
  // of that name, one the removed file opened just before, the other a new one.
  ~WorkingFolderLock();

 private:
  int fd_;  // the open lock file, owned
};

}  // namespace marlowen
