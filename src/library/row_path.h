// Where a library row's file is: the rows are input (a shared folder's file or a database
// that many accounts write), so a row's path is used only when it stays inside its folder.
// Stateless; any thread may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace marlowen {

// The file `path` (a row's path) names in `folder`: only when `path` is relative, has no
// ".." and stays inside `folder` once symbolic links are resolved; nothing otherwise.
// Never fails.
std::optional<std::filesystem::path> file_in_folder(const std::filesystem::path& folder,
                                                    std::string_view path);

}  // namespace marlowen
