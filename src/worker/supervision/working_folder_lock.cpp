#include "worker/supervision/working_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace marlowen {

namespace {

// How each holder is recorded in the lock file and named to the user.
struct HolderName {
  FolderHolder holder;
  std::string_view recorded;
  std::string_view shown;
};
constexpr std::array<HolderName, 2> HOLDER_NAMES = {{
    {FolderHolder::kWindow, "window", "Marlowen 窗口"},
    {FolderHolder::kRunner, "runner", "marlowen-run"},
}};

// A record is a word, a space, a process id and a newline: far below this. A longer
// content is no record of ours, and is not read further.
constexpr size_t LONGEST_RECORD = 64;

const HolderName& name_of(FolderHolder holder) {
  for (const HolderName& name : HOLDER_NAMES) {
    if (name.holder == holder) return name;
  }
  return HOLDER_NAMES.front();  // unreachable: every holder has its name
}

// The record of this process as `self`, as the lock file holds it.
std::string record_of(FolderHolder self) {
  return std::string(name_of(self).recorded) + ' ' + std::to_string(::getpid()) + '\n';
}

// Replaces the content of the lock file `fd` by `record` when it is a plain file. Never
// fails: a record that cannot be written costs only the name in others' refusals.
void write_record(int fd, const std::string& record) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || ::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, record.data(), record.size(), 0);
}

// "{holder}（进程 {pid}）" as the lock file `fd` records it; nothing when its content is
// no record of ours (an older version's empty file, a holder that has not written yet).
std::optional<std::string> recorded_holder(int fd) {
  char buffer[LONGEST_RECORD + 1];
  const ssize_t size = ::pread(fd, buffer, sizeof buffer, 0);
  if (size <= 0 || static_cast<size_t>(size) > LONGEST_RECORD) return std::nullopt;
  std::string_view text(buffer, static_cast<size_t>(size));
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view word = text.substr(0, space);
  const std::string_view digits = text.substr(space + 1);
  int pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    return std::nullopt;
  }
  for (const HolderName& name : HOLDER_NAMES) {
    if (name.recorded == word) {
      return std::string(name.shown) + "（进程 " + std::to_string(pid) + "）";
    }
  }
  return std::nullopt;
}

// The refusal of the folder `shown`, whose lock another holder has and whose lock file is
// `fd`.
WorkingFolderInUse in_use(const std::string& shown, int fd) {
  const std::optional<std::string> holder = recorded_holder(fd);
  return WorkingFolderInUse("此工作文件夹正被" + (holder ? " " + *holder : "另一个程序") +
                            "使用：" + shown);
}

// The failure to lock the folder `shown` for the system's `error`.
std::runtime_error lock_failure(const std::string& shown, int error) {
  return std::runtime_error("无法锁定工作文件夹 " + shown + "：" +
                            std::generic_category().message(error));
}

}  // namespace

WorkingFolderLock::WorkingFolderLock(const std::filesystem::path& folder, FolderHolder self) {
  const std::string shown = std::filesystem::absolute(folder).string();
  // O_CLOEXEC: a browser started under the lock must not keep it after we have ended.
  // O_NOFOLLOW: the record is written into the folder's own file, never through a link.
  fd_ = ::open((folder / WORKING_FOLDER_LOCK_FILE).c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw lock_failure(shown, errno);
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      const WorkingFolderInUse refusal = in_use(shown, fd_);
      ::close(fd_);
      throw refusal;
    }
    ::close(fd_);
    throw lock_failure(shown, error);
  }
  write_record(fd_, record_of(self));
}

WorkingFolderLock::~WorkingFolderLock() {
  ::close(fd_);
}

}  // namespace marlowen
