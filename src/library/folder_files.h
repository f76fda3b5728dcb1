// The files of an output folder that a library's rows name. A row is input this program
// cannot trust: another program, another computer sharing the library, or a hand may
// have written it. Its path is used only when it is relative, has no "..", and stays
// inside the folder once symbolic links are resolved; such files are written through the
// folder's descriptor and read without following a link at their last component (see
// common/fs.h). Stateless; any thread may call these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marlowen {

// The file that the row path `row_path` names inside `folder`; nothing when it leads
// outside: empty, absolute, with a ".." component, or through a symbolic link (of the
// folder's own, at any component) that resolves to a place outside the folder. Never
// fails: a path that cannot be resolved yields nothing.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder,
                                                 std::string_view row_path);

// Publishes `bytes` as the new picture file `path` (relative to `folder`), never
// replacing a file: when another program took the name since it was chosen, the next
// free "{stem}-{n}.png" beside it is taken (see free_picture_path). Returns the path
// used, relative to `folder`. Throws std::filesystem::filesystem_error as
// publish_new_file does, with std::errc::file_exists when PUBLISH_ATTEMPTS names in a
// row were taken.
std::string publish_new_picture(const std::filesystem::path& folder, const std::string& path,
                                std::string_view bytes);

// Names publish_new_picture tries before it gives up: each was free when chosen, so
// another name taken meanwhile means another program saving at the same moment; more
// than a few in a row means something else fills the folder.
inline constexpr int PUBLISH_ATTEMPTS = 16;

}  // namespace marlowen
