#include "library/folder_files.h"

#include <set>
#include <system_error>

#include "common/fs.h"
#include "library/picture_names.h"

namespace marlowen {
namespace fs = std::filesystem;

std::optional<fs::path> file_inside(const fs::path& folder, std::string_view row_path) {
  const fs::path relative(row_path);
  if (row_path.empty() || row_path.find('\0') != std::string_view::npos || relative.is_absolute() ||
      relative.has_root_name() || !relative.has_filename()) {
    return std::nullopt;
  }
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  const fs::path real_file = fs::weakly_canonical(base / relative, ec);
  if (ec) return std::nullopt;
  const fs::path inside = real_file.lexically_relative(real_folder);
  if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
  return base / relative;
}

std::string publish_new_picture(const fs::path& folder, const std::string& path,
                                std::string_view bytes) {
  std::set<std::string> tried;
  std::string candidate = path;
  for (int attempt = 1;; ++attempt) {
    try {
      publish_new_file(folder / candidate, bytes);
      return candidate;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists || attempt == PUBLISH_ATTEMPTS) throw;
    }
    tried.insert(candidate);
    candidate = free_picture_path(path, [&](const std::string& name) {
      std::error_code ec;
      return tried.contains(name) || fs::exists(fs::symlink_status(folder / name, ec));
    });
  }
}

}  // namespace marlowen
