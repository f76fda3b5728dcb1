// The lock that keeps two programs (windows or marlowen-run) out of one working folder,
// whose browser profile and log files only one of them may use at a time.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace marlowen {

// The lock file, in the working folder. Its content means nothing: the lock is the
// kernel's flock on it, which ends with the process that holds it, however it ends.
inline constexpr const char* WORKING_FOLDER_LOCK_FILE = ".marlowen.lock";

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
  // file when missing. Throws
  // WorkingFolderInUse with a reason for the user, naming the absolute folder, when
  // another holder has it (another process, or another WorkingFolderLock of this one);
  // throws std::runtime_error with the folder and the system's reason when the lock file
  // cannot be opened or locked.
  explicit WorkingFolderLock(const std::filesystem::path& folder);
  WorkingFolderLock(const WorkingFolderLock&) = delete;
  WorkingFolderLock& operator=(const WorkingFolderLock&) = delete;
  // Releases the lock. The lock file stays: removed, two programs could each lock a file
  // of that name, one the removed file opened just before, the other a new one.
  ~WorkingFolderLock();

 private:
  int fd_;  // the open lock file, owned
};

}  // namespace marlowen
