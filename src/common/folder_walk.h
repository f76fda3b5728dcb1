// Paths below a folder, reached one component at a time through descriptors, so that what
// is checked is what is used. A symbolic link met on the way is followed only when this
// user or root owns it, as the kernel's fs.protected_symlinks does in shared folders: the
// user's own links (a day folder moved to another disk and linked back) are the user's,
// while a link that another account planted in a folder it can write is refused by name.
// The last component of a file is never followed. Stateless; any thread may call these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fs.h"

namespace marlowen {

// True when a symbolic link owned by `owner` is followed: this process's effective user or
// root. Never fails.
bool link_owner_trusted(uid_t owner);

// The error of a symbolic link owned by another account, which is never followed; its
// message says so in the user's words. Never fails.
std::error_code foreign_link_error();

// Links followed on one walk before it gives up (ELOOP), as the kernel's own bound.
inline constexpr int MAX_LINKS_FOLLOWED = 40;

// A file's folder held open, and the file's name in it.
struct PlaceBelow {
  FileDescriptor folder;  // opened with O_PATH: usable as the folder of the *at calls
  std::string name;       // one component, never "." or ".."
};

// The place of the file `relative` below the folder open as `base`, whose path
// `base_path` names it in errors. `relative` must be relative, without "..", and name a
// file (checked by the caller). Each folder on the way is opened without following a
// link; a link met is followed by the owner rule above, its target walked the same way.
// With `create`, missing folders are made (mode 0777 less the umask). Throws
// std::filesystem::filesystem_error: the system's reason for the step that failed
// (ENOENT, ENOTDIR, EACCES, ELOOP past MAX_LINKS_FOLLOWED…), or foreign_link_error() with
// the link's path.
PlaceBelow place_below(int base, const std::filesystem::path& base_path,
                       const std::filesystem::path& relative, bool create = false);

// Opens `folder` itself (following links: the user named it) with O_PATH. Throws
// std::filesystem::filesystem_error when it cannot be opened.
FileDescriptor open_folder_path(const std::filesystem::path& folder);

// What a path below a folder is found to be.
enum class PathState {
  kPresent,      // something is there (a file, a folder, a link)
  kGone,         // ENOENT or ENOTDIR on the way: nothing is there
  kForeignLink,  // a link of another account stands on the way
  kUnknown,      // cannot be told now: no access, EIO, ESTALE, a loop of links…
};

// What `relative` below `base` is, without following its last component; `reached`, when
// given, receives the place of a file found present. Never fails.
PathState path_state_below(int base, const std::filesystem::path& base_path,
                           const std::filesystem::path& relative, PlaceBelow* reached = nullptr);

// The whole content of the file `name` in `folder`, refusing a link at the name (ELOOP).
// `shown` names the file in errors. Throws std::filesystem::filesystem_error.
std::string read_file_at(int folder, const std::string& name, const std::filesystem::path& shown);

// The whole content of the file `relative` below the folder `base_path` (see place_below).
// Throws std::filesystem::filesystem_error.
std::string read_file_below(const std::filesystem::path& base_path,
                            const std::filesystem::path& relative);

// The text of `e` for a log line: the system's reason, and for a link of another account
// the link's path. Never fails.
std::string file_error_text(const std::filesystem::filesystem_error& e);

}  // namespace marlowen
