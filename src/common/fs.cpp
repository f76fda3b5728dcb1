#include "common/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "common/folder_walk.h"

namespace marlowen {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Writes all of `bytes` to `fd` and flushes it to disk.
std::error_code write_all_and_sync(int fd, std::string_view bytes) {
  if (const std::error_code ec = write_all(fd, bytes)) return ec;
  if (::fsync(fd) != 0) return last_error();
  return {};
}

// Bytes read per call when a whole file is read.
constexpr size_t READ_CHUNK_BYTES = size_t{64} * 1024;

// The name of a temporary file beside `name` in its folder.
std::string temp_name_beside(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return TEMP_FILE_PREFIX + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         name;
}

// The folder of `target`, opened to create and rename files in it.
FileDescriptor open_parent_folder(const std::filesystem::path& target) {
  return open_folder_path(target.parent_path());
}

// Gives the file `temp` of `folder` the name `name` only while no file has it: atomically
// where the file system can, else by a hard link (which fails on a taken name) and the
// removal of `temp`.
std::error_code rename_without_replacing(int folder, const std::string& temp,
                                         const std::string& name) {
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
  if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return last_error();
  ::unlinkat(folder, temp.c_str(), 0);
  return {};
}

// Writes `bytes` to a temporary file in `folder` and gives it the name `name`, by
// replacing or not; see write_file_atomically and publish_new_file. `shown` names the file
// in errors.
void write_then_name(int folder, const std::string& name, const std::filesystem::path& shown,
                     std::string_view bytes, bool replace, unsigned mode) {
  const std::string temp = temp_name_beside(name);
  const int fd =
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot create file", shown.parent_path() / temp,
                                            last_error());
  }
  std::error_code ec = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && replace && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    ec = last_error();
  }
  if (!ec && !replace) ec = rename_without_replacing(folder, temp, name);
  if (ec) {
    ::unlinkat(folder, temp.c_str(), 0);
    throw std::filesystem::filesystem_error("cannot write file", shown, ec);
  }
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string read_all(int fd, const std::filesystem::path& shown) {
  std::string bytes;
  std::array<char, READ_CHUNK_BYTES> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) return bytes;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::filesystem::filesystem_error("cannot read file", shown, last_error());
    bytes.append(chunk.data(), static_cast<size_t>(n));
  }
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

const std::filesystem::path& ensure_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create folder", dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::filesystem::filesystem_error("cannot create folder", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

namespace {

// The whole content of the file at `path`, opened with `flags`.
std::string read_opened(const std::filesystem::path& path, int flags) {
  const FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC));
  if (file.get() < 0) {
    throw std::filesystem::filesystem_error("cannot read file", path, last_error());
  }
  return read_all(file.get(), path);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  return read_opened(path, O_RDONLY);
}

std::string read_file_no_follow(const std::filesystem::path& path) {
  return read_opened(path, O_RDONLY | O_NOFOLLOW);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                           unsigned mode) {
  const FileDescriptor folder = open_parent_folder(target);
  write_then_name(folder.get(), target.filename().string(), target, bytes, true, mode);
}

void publish_new_file(const std::filesystem::path& target, std::string_view bytes) {
  const FileDescriptor folder = open_parent_folder(target);
  write_then_name(folder.get(), target.filename().string(), target, bytes, false,
                  DEFAULT_FILE_MODE);
}

void write_file_atomically_at(int folder, const std::string& name,
                              const std::filesystem::path& shown, std::string_view bytes) {
  write_then_name(folder, name, shown, bytes, true, DEFAULT_FILE_MODE);
}

void publish_new_file_at(int folder, const std::string& name, const std::filesystem::path& shown,
                         std::string_view bytes) {
  write_then_name(folder, name, shown, bytes, false, DEFAULT_FILE_MODE);
}

}  // namespace marlowen
