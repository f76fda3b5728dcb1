/*
 * Checks the path's spelling first, then resolves symbolic links in folder and file and compares
 * the results, so a link out of the folder is refused.
 */
#include "library/row_path.h"

#include <algorithm>
#include <system_error>

namespace marlowen {
namespace fs = std::filesystem;

std::optional<fs::path> file_in_folder(const fs::path& folder, std::string_view path) {
  const fs::path relative(path);
  if (path.empty() || relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  // "a/" ends in an empty part, so it is refused too.
  if (std::any_of(relative.begin(), relative.end(),
                  [](const fs::path& part) { return part == ".." || part.empty(); })) {
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(base / relative, ec);
  if (ec) return std::nullopt;
  const fs::path inside = file.lexically_relative(base);
  // With base /lib, a link to /other/a.png gives "../other/a.png"; "." is the folder itself.
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  return file;
}

}  // namespace marlowen
