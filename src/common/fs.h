// File-system helpers shared by the worker, the capture store, the panel and the driver.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace marlowen {

// Permission bits of the files this program writes, less the umask: readable by all, as
// pictures are. Files that hold what only the user should see ask for less.
inline constexpr unsigned DEFAULT_FILE_MODE = 0644;

// Creates the folder `dir` with every missing parent.
// Returns `dir` unchanged (neither made absolute nor normalised) so calls can be nested.
// Succeeds without change when the folder exists. Throws std::filesystem::filesystem_error
// with the reason when the path exists as something other than a folder or cannot be
// created. An empty path names the working folder and always succeeds.
const std::filesystem::path& ensure_dir(const std::filesystem::path& dir);

// Replaces the content of `target` with `bytes` so that no reader ever sees a partial
// file: the bytes go to a temporary file in the same folder (created through the folder's
// descriptor, never through a symbolic link), are flushed to disk, and the temporary file
// is renamed over `target`; a symbolic link at `target` is replaced, never followed. On
// any failure the temporary file is removed, `target` keeps its earlier content (or stays
// absent), and std::filesystem::filesystem_error is thrown with the reason.
// The file gets the permission bits `mode` (less the process's umask).
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           unsigned mode = DEFAULT_FILE_MODE);

// As write_file_atomically, but never replaces anything at `target`: the temporary file
// takes the name only while it is free (renameat2 with RENAME_NOREPLACE, or link() and
// unlink() where the file system lacks it), so that two programs choosing one name never
// lose a file. Throws std::filesystem::filesystem_error with std::errc::file_exists when
// the name is taken, leaving what is there untouched; with the reason on other failures.
void publish_new_file(const std::filesystem::path& target, std::string_view bytes);

// A descriptor closed when it goes out of scope; -1 holds none.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `bytes` to the open descriptor `fd`, going on after short writes and
// interrupted ones. Returns no error on success, otherwise the system's reason for the
// write that failed (some of the bytes may have been written then). Any thread may call it.
std::error_code write_all(int fd, std::string_view bytes);

// Everything left to read from the open descriptor `fd`; `shown` names its file in errors.
// Throws std::filesystem::filesystem_error when a read fails.
std::string read_all(int fd, const std::filesystem::path& shown);

// As write_file_atomically and publish_new_file, for the file `name` of the open folder
// `folder` (see common/folder_walk.h), which `shown` names in errors.
void write_file_atomically_at(int folder, const std::string& name,
                              const std::filesystem::path& shown, std::string_view bytes);
void publish_new_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                         std::string_view bytes);

// The whole content of the file at `path`. Throws std::filesystem::filesystem_error when
// it cannot be read.
std::string read_file(const std::filesystem::path& path);

// As read_file, but refuses (ELOOP) when the last component of `path` is a symbolic link:
// for files this program wrote that another may have replaced.
std::string read_file_no_follow(const std::filesystem::path& path);

// Prefix of the temporary files write_file_atomically leaves for the moment of a write.
inline constexpr const char* TEMP_FILE_PREFIX = ".tmp-";

}  // namespace marlowen
