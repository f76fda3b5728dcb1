#include "common/fs.h"

#include <system_error>

namespace marlowen {

const std::filesystem::path& ensure_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create folder", dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    throw std::filesystem::filesystem_error(
        "cannot create folder", dir, std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

}  // namespace marlowen
