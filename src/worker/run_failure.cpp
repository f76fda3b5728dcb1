#include "worker/run_failure.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "browser/browser.h"
#include "browser/process.h"
#include "common/fs.h"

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

}  // namespace

bool is_permanent_failure(const std::exception_ptr& error) {
  return holds_failure<PermanentFailure>(error);
}

bool is_passing_failure(const std::exception_ptr& error) {
  return holds_failure<PassingFailure>(error);
}

void check_output_folder(const std::filesystem::path& output_dir) {
  try {
    ensure_dir(output_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw PassingFailure("cannot create the output folder " + output_dir.string() + ": " +
                         e.code().message());
  }
}

void check_browser_found(const std::filesystem::path& requested) {
  try {
    browser::find_browser(requested, browser::browser_search_folders());
  } catch (const browser::BrowserError& e) {
    throw PermanentFailure(e.what());
  }
}

void check_profile_free(const std::filesystem::path& profile_dir) {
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
  if (process_alive(holder->pid)) {
    throw PermanentFailure("浏览器配置文件夹正被另一个浏览器使用（进程 " + pid + "）：" + shown);
  }
}

}  // namespace marlowen
