#include "common/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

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

std::filesystem::path temp_path_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / (TEMP_FILE_PREFIX + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + target.filename().string());
}

}  // namespace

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

std::string read_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code reason =
        errno != 0 ? last_error() : std::make_error_code(std::errc::io_error);
    throw std::filesystem::filesystem_error("cannot read file", path, reason);
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temp = temp_path_beside(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::filesystem::filesystem_error("cannot create file", temp, last_error());
  std::error_code ec = write_all_and_sync(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error("cannot write file", target, ec);
  }
}

}  // namespace marlowen
