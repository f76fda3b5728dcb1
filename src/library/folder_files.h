// The files of an output folder that a library's rows name. A row is input this program
// cannot trust: another program, another computer sharing the library, or a hand may
// have written it. Its path is used only when it is relative and has no ".."; it is then
// reached below the folder's descriptor one component at a time, following only the
// links of this user or root (see common/folder_walk.h), and its last component is never
// followed. Stateless; any thread may call these functions.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/folder_walk.h"

namespace marlowen {

// The file that the row path `row_path` names inside `folder`; nothing when it leads
// outside by its words alone: empty, absolute, or with a ".." component. Never looks at
// the disk, so a folder the user linked in stays inside. Never fails.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder,
                                                 std::string_view row_path);

// What the file of a row is found to be below its folder.
enum class RowFileState {
  kPresent,      // there, reached by the owner rule
  kGone,         // nothing there (ENOENT, ENOTDIR): the only state that lets a row go
  kOutside,      // the row's path leads outside by its words (see file_inside)
  kForeignLink,  // a link of another account stands on the way: never followed
  kUnknown,      // cannot be told now (no access, EIO, ESTALE, a loop of links)
};

// The state of the file that `row_path` names below the folder open as `folder_fd`, whose
// path is `folder`; `reached`, when given, receives the place of a file found present.
// Never fails.
RowFileState row_file_state(int folder_fd, const std::filesystem::path& folder,
                            std::string_view row_path, PlaceBelow* reached = nullptr);

// Publishes `bytes` as the new picture file `path` (relative to the folder open as
// `folder_fd`, whose path is `folder`; see place_below), never replacing a file: when its
// name is taken on disk, or by `recorded` (a library's rows; may be null), the next free
// "{stem}-{n}.png" beside it is taken (see free_picture_path). Returns the path used,
// relative to the folder. Throws std::filesystem::filesystem_error as publish_new_file
// and place_below do, with std::errc::file_exists when PUBLISH_ATTEMPTS names in a row
// were taken.
std::string publish_new_picture(int folder_fd, const std::filesystem::path& folder,
                                const std::string& path, std::string_view bytes,
                                const std::function<bool(const std::string&)>& recorded = {});

// Writes `bytes` in place of the file `path` below the folder open as `folder_fd` (see
// place_below and write_file_atomically_at). Throws std::filesystem::filesystem_error.
void replace_picture(int folder_fd, const std::filesystem::path& folder, const std::string& path,
                     std::string_view bytes);

// Names publish_new_picture tries before it gives up: each was free when chosen, so
// another name taken meanwhile means another program saving at the same moment; more
// than a few in a row means something else fills the folder.
inline constexpr int PUBLISH_ATTEMPTS = 16;

}  // namespace marlowen
