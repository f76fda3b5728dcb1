#include "worker/run_failure.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "browser/browser.h"
#include "browser/process.h"
#include "common/fs.h"
#include "common/system_error_words.h"
#include "common/text.h"
#include "worker/failure_words.h"

namespace marlowen {

namespace {

// The browser that a profile's singleton link names.
struct ProfileHolder {
  std::string host;
  pid_t pid = 0;
};

// The holder named by the link `link`; nothing when there is no link or its target is
// not "<host>-<pid>". Host names may hold '-', so the pid follows the last one.
std::optional<ProfileHolder> read_profile_holder(const std::filesystem::path& link) {
  std::error_code error;
  const std::string target = std::filesystem::read_symlink(link, error).string();
  const size_t dash = target.rfind('-');
  if (error || dash == std::string::npos) return std::nullopt;
  ProfileHolder holder{target.substr(0, dash)};
  const char* end = target.data() + target.size();
  const auto [stop, parse_error] = std::from_chars(target.data() + dash + 1, end, holder.pid);
  if (parse_error != std::errc() || stop != end || holder.pid <= 0) return std::nullopt;
  return holder;
}

// This machine's host name, as Chromium writes it in the link; empty when unknown.
std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// True when the process `pid` of this host exists (also when it is another user's).
bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// `name` as /proc/{pid}/comm shows a process of that name: cut to the kernel's length.
std::string as_command_name(const std::string& name) {
  constexpr size_t COMMAND_NAME_BYTES = 15;  // TASK_COMM_LEN less its terminating zero
  return name.substr(0, COMMAND_NAME_BYTES);
}

// The executable the process `pid` runs, without the " (deleted)" that /proc adds to one
// an upgrade replaced; nothing when it may not be looked at.
std::optional<std::filesystem::path> executable_of(pid_t pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(
                        std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec)
                        .string();
  if (ec) return std::nullopt;
  if (constexpr std::string_view DELETED = " (deleted)"; exe.ends_with(DELETED)) {
    exe.resize(exe.size() - DELETED.size());
  }
  return exe;
}

// The name of the process `pid` as the kernel keeps it; nothing when it cannot be read.
std::optional<std::string> command_of(pid_t pid) {
  try {
    return trim(read_file(std::filesystem::path("/proc") / std::to_string(pid) / "comm"));
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
}

// True when the live process `pid` is a browser: it runs `browser` (the executable a run
// would start), or a program of its name or of a name browsers run under. After a reboot
// or a kill the lock's number often belongs to another program, and the lock is stale
// then. A process that may not be looked at counts as a browser.
bool runs_a_browser(pid_t pid, const std::filesystem::path& browser) {
  std::set<std::string> names = {browser.filename().string()};
  names.insert(browser::BROWSER_EXECUTABLE_NAMES.begin(), browser::BROWSER_EXECUTABLE_NAMES.end());
  if (const std::optional<std::filesystem::path> exe = executable_of(pid)) {
    std::error_code ec;
    return *exe == std::filesystem::weakly_canonical(browser, ec) ||
           names.contains(exe->filename().string());
  }
  const std::optional<std::string> command = command_of(pid);
  return !command || std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return as_command_name(name) == *command;
  });
}

}  // namespace

bool is_known_failure(const std::exception_ptr& error) {
  return holds_failure<KnownFailure>(error);
}

bool is_permanent_failure(const std::exception_ptr& error) {
  return holds_failure<PermanentFailure>(error);
}

bool is_passing_failure(const std::exception_ptr& error) {
  return holds_failure<PassingFailure>(error);
}

void check_output_folder(const std::filesystem::path& output_dir) {
  const std::string shown = std::filesystem::absolute(output_dir).string();
  try {
    ensure_dir(output_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw PassingFailure("无法创建输出目录 " + shown + "：" + system_reason_words(e.code()));
  }
  if (::access(output_dir.c_str(), W_OK | X_OK) != 0) {
    const std::error_code error(errno, std::generic_category());
    throw PassingFailure("输出目录无法写入 " + shown + "：" + system_reason_words(error));
  }
}

std::exception_ptr chat_page_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const browser::NavigationError& e) {
    const std::string text = "无法打开聊天页面：" + navigation_failure_words(e);
    if (address_never_opens(e)) return std::make_exception_ptr(PermanentFailure(text));
    return std::make_exception_ptr(KnownFailure(text));
  } catch (const browser::BrowserError& e) {
    if (e.kind() != browser::ErrorKind::kTimeout) return error;
    return std::make_exception_ptr(
        KnownFailure("无法打开聊天页面：" + navigation_failure_words(e)));
  } catch (...) {
    return error;
  }
}

std::filesystem::path check_browser_found(const std::filesystem::path& requested) {
  try {
    return browser::find_browser(requested, browser::browser_search_folders());
  } catch (const browser::BrowserError& e) {
    throw PermanentFailure(e.what());
  }
}

void check_profile_free(const std::filesystem::path& profile_dir,
                        const std::filesystem::path& browser) {
  const auto holder = read_profile_holder(profile_dir / PROFILE_SINGLETON_LOCK);
  if (!holder) return;
  const std::string shown = std::filesystem::absolute(profile_dir).string();
  const std::string pid = std::to_string(holder->pid);
  if (holder->host != this_host()) {
    throw PermanentFailure("浏览器配置文件夹正被另一台主机（" + holder->host +
                           "）上的浏览器使用（进程 " + pid +
                           "），本机无法确认它是否仍在运行；若它已退出，请删除其中的 " +
                           PROFILE_SINGLETON_LOCK + "：" + shown);
  }
  if (process_alive(holder->pid) && runs_a_browser(holder->pid, browser)) {
    throw PermanentFailure("浏览器配置文件夹正被另一个浏览器使用（进程 " + pid + "）：" + shown);
  }
}

}  // namespace marlowen
