/*
 * Opens folders and files below a base folder by walking the path one name at a time, so that each
 * symbolic link met on the way is checked for its owner before it is followed. place_below starts
 * the walk; descend enters name after name through enter, which passes a link to follow_link,
 * which calls descend again on the link's target. One Walk goes through the whole recursion and
 * bounds the links followed. The last name of a path is not resolved but returned beside its
 * folder's descriptor. Failures are thrown as filesystem_error, which path_state_below turns into
 * a PathState.
 */
#include "common/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Tries at making a missing folder before giving up: another program may remove or
// replace it between the make and the open.
constexpr int MAKE_FOLDER_TRIES = 4;

// A category of its own keeps a refused link apart from an EPERM of the system: error codes are
// equal only when both value and category match.
class ForeignLinkCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "foreign link"; }
  std::string message(int /*condition*/) const override { return "其他账户的符号链接，不跟随"; }
};

// The generic category is the one std::errc values belong to, so path_state_below can compare
// against them.
std::error_code errno_code(int error) {
  return {error, std::generic_category()};
}

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code ec) {
  throw fs::filesystem_error(what, path, ec);
}

// The walk of one path: the links it followed so far.
struct Walk {
  // Counted over the whole walk, nested link targets included, not per folder.
  int links = 0;
};

FileDescriptor descend(FileDescriptor dir, const fs::path& shown, const fs::path& relative,
                       bool create, Walk& walk);

// The target of the link `name` in `dir`, which `shown` names.
std::string link_target(int dir, const std::string& name, const fs::path& shown) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) fail("cannot read link", shown, errno_code(errno));
  // readlinkat cuts a long target silently, so a full buffer may hold only part of it. With a
  // PATH_MAX of 4096, a target of 4095 bytes is accepted and a result of 4096 refused.
  if (static_cast<size_t>(n) == buffer.size()) {
    fail("cannot read link", shown, errno_code(ENAMETOOLONG));
  }
  return {buffer.data(), static_cast<size_t>(n)};
}

// Follows the link `name` in `dir` (which `shown` names) by the owner rule, to the folder
// it leads to.
FileDescriptor follow_link(const FileDescriptor& dir, const std::string& name,
                           const fs::path& shown, uid_t owner, bool create, Walk& walk) {
  // The owner is checked before the target is even read.
  if (!link_owner_trusted(owner)) fail("refused link", shown, foreign_link_error());
  // Exactly MAX_LINKS_FOLLOWED links are allowed and the next one fails, which also ends links
  // that lead to each other in a circle.
  if (++walk.links > MAX_LINKS_FOLLOWED) fail("too many links", shown, errno_code(ELOOP));
  const fs::path target(link_target(dir.get(), name, shown));
  // A relative target counts from the folder that holds the link, an absolute one from the root.
  FileDescriptor start(target.is_absolute()
                           ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(dir.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.get() < 0) fail("cannot open folder", shown, errno_code(errno));
  // What follows is named by where the link leads, so that an error names the link met.
  const fs::path leads_to = target.is_absolute() ? fs::path("/") : shown.parent_path();
  // relative_path() drops the leading slash, so "/a/b" is walked as "a", then "b" from the root,
  // with the owner rule applied to links inside the target as well.
  return descend(std::move(start), leads_to, target.relative_path(), create, walk);
}

// The folder `name` in `dir` (which `shown` names), entered by the owner rule.
FileDescriptor enter(FileDescriptor dir, const std::string& name, const fs::path& shown,
                     bool create, Walk& walk) {
  for (int tries = 0;; ++tries) {
    // O_NOFOLLOW makes the open fail on a link instead of following it, which leaves the decision
    // to the code below.
    const int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return FileDescriptor(fd);
    const int error = errno;
    // With 4 tries, the folder is made at most four times; if the fifth open still finds nothing,
    // ENOENT is reported. EEXIST counts as success, since another program may have made the folder
    // first, and the next round opens it.
    if (error == ENOENT && create && tries < MAKE_FOLDER_TRIES) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        fail("cannot create folder", shown, errno_code(errno));
      }
      continue;
    }
    // Only these two errors can mean that the name is a link; any other is final.
    if (error != ENOTDIR && error != ELOOP) fail("cannot open folder", shown, errno_code(error));
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("cannot open folder", shown, errno_code(errno));
    }
    // Neither a folder nor a link, such as a regular file in the middle of the path.
    if (!S_ISLNK(st.st_mode)) fail("cannot open folder", shown, errno_code(ENOTDIR));
    return follow_link(dir, name, shown, st.st_uid, create, walk);
  }
}

FileDescriptor descend(FileDescriptor dir, const fs::path& shown, const fs::path& relative,
                       bool create, Walk& walk) {
  fs::path so_far = shown;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    // "a/./b/" yields the parts "a", ".", "b" and an empty one, of which only "a" and "b" are
    // entered. A ".." is entered like any other name.
    if (name.empty() || name == ".") continue;
    so_far /= part;
    dir = enter(std::move(dir), name, so_far, create, walk);
  }
  return dir;
}

}  // namespace

// Compares with the effective user id, the one the process acts under; 0 is root.
bool link_owner_trusted(uid_t owner) {
  return owner == ::geteuid() || owner == 0;
}

std::error_code foreign_link_error() {
  // Categories are compared by address, so there must be a single instance.
  static const ForeignLinkCategory CATEGORY;
  return {EPERM, CATEGORY};
}

// The system resolves `folder` itself, links included; the owner rule begins below it. O_PATH
// gives a descriptor to start further opens from, not one to read the folder with.
FileDescriptor open_folder_path(const fs::path& folder) {
  const fs::path opened = folder.empty() ? fs::path(".") : folder;
  FileDescriptor fd(::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open folder", opened, errno_code(errno));
  return fd;
}

PlaceBelow place_below(int base, const fs::path& base_path, const fs::path& relative, bool create) {
  // Opens a second descriptor of the base, so the walk can give its own away while the caller
  // keeps `base`.
  FileDescriptor start(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.get() < 0) fail("cannot open folder", base_path, errno_code(errno));
  Walk walk;
  PlaceBelow place;
  // For "a/b/c.jpg" the walk enters "a" and "b" and the name is "c.jpg". For "c.jpg" alone the
  // parent is empty and the folder is the base itself.
  place.folder = descend(std::move(start), base_path, relative.parent_path(), create, walk);
  place.name = relative.filename().string();
  return place;
}

PathState path_state_below(int base, const fs::path& base_path, const fs::path& relative,
                           PlaceBelow* reached) {
  try {
    PlaceBelow place = place_below(base, base_path, relative);
    struct stat st {};
    // A link as the last name counts as present, whoever owns it and wherever it leads.
    if (::fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // `reached` is written only for kPresent and keeps its old content otherwise.
      if (reached != nullptr) *reached = std::move(place);
      return PathState::kPresent;
    }
    // Only a missing name or a non-folder on the way proves absence; a denied access, for
    // instance, leaves the state unknown.
    return errno == ENOENT || errno == ENOTDIR ? PathState::kGone : PathState::kUnknown;
  } catch (const fs::filesystem_error& e) {
    if (e.code() == foreign_link_error()) return PathState::kForeignLink;
    if (e.code() == std::errc::no_such_file_or_directory ||
        e.code() == std::errc::not_a_directory) {
      return PathState::kGone;
    }
    return PathState::kUnknown;
  }
}

std::string read_file_at(int folder, const std::string& name, const fs::path& shown) {
  // A link as the last name makes this open fail, even one that the walk would have followed as a
  // folder.
  const FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) fail("cannot read file", shown, errno_code(errno));
  return read_all(file.get(), shown);
}

std::string read_file_below(const fs::path& base_path, const fs::path& relative) {
  const FileDescriptor base = open_folder_path(base_path);
  const PlaceBelow place = place_below(base.get(), base_path, relative);
  return read_file_at(place.folder.get(), place.name, base_path / relative);
}

std::string file_error_text(const fs::filesystem_error& e) {
  // The path is added because the refused link may lie anywhere along the way, not just at the
  // path the caller asked for.
  if (e.code() == foreign_link_error()) return e.code().message() + "：" + e.path1().string();
  return e.code().message();
}

}  // namespace marlowen
