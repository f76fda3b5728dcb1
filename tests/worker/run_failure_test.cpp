#include "worker/run_failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

using RunFailureTest = testing::ScratchFolderTest;

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// A pid that no process has: a child's, once it has ended and been reaped.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A program that runs (sleeps) while the object lives, started from `executable`.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& executable) {
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(executable.c_str(), executable.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    // The pipe's end closes with the exec: from then on /proc shows the program.
    char byte = 0;
    while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
  }
  ~RunningProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string pid() const { return std::to_string(pid_); }

 private:
  pid_t pid_ = -1;
};

// The browser a run would start in these tests.
constexpr const char* TEST_BROWSER = "/opt/test/marlowen-test-browser";

// The reason check_profile_free gives for `profile`; nothing when it finds it free.
std::optional<std::string> profile_refusal(const fs::path& profile,
                                           const fs::path& browser = TEST_BROWSER) {
  try {
    check_profile_free(profile, browser);
    return std::nullopt;
  } catch (const PermanentFailure& e) {
    return e.what();
  }
}

// The singleton link as Chromium leaves it: while it runs, after a crash or a kill (the
// process gone), and when the profile lies on a folder shared with another machine.
TEST_F(RunFailureTest, AProfileIsHeldOnlyByALiveBrowserOrOneWeCannotSee) {
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(ended_pid());
  // A browser runs under a name browsers run under; after a reboot the lock's number
  // often belongs to some other program, such as a sleep.
  fs::copy_file("/bin/sleep", dir_ / "chromium");
  const RunningProgram browser(dir_ / "chromium");
  const RunningProgram other_program("/bin/sleep");
  const std::string live = browser.pid();
  const struct {
    const char* what;
    std::optional<std::string> link_target;  // nothing: no link
    std::vector<std::string> reason_parts;   // empty: the profile is free
  } cases[] = {
      {"no link", std::nullopt, {}},
      {"a live browser of this host",
       host_name() + "-" + live,
       {"浏览器配置文件夹正被另一个浏览器使用（进程 " + live + "）："}},
      {"a stale link whose number a live program of another kind has",
       host_name() + "-" + other_program.pid(),
       {}},
      {"an ended browser of this host", host_name() + "-" + ended, {}},
      {"a browser of another host",
       "other-host-" + me,
       {"另一台主机（other-host）", "进程 " + me, "无法确认它是否仍在运行", "SingletonLock"}},
      {"a link that names no browser", "not-a-pid", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path profile = dir_ / c.what;
    fs::create_directories(profile);
    if (c.link_target) fs::create_symlink(*c.link_target, profile / PROFILE_SINGLETON_LOCK);
    const auto reason = profile_refusal(profile);
    ASSERT_EQ(reason.has_value(), !c.reason_parts.empty()) << reason.value_or("free");
    if (!reason) continue;
    for (const auto& part : c.reason_parts) EXPECT_NE(reason->find(part), std::string::npos);
    EXPECT_TRUE(reason->ends_with("：" + profile.string())) << *reason;
  }
  EXPECT_EQ(profile_refusal(dir_ / "missing"), std::nullopt);
}

// The browser a run starts holds the lock under whatever name it has.
TEST_F(RunFailureTest, TheRunsOwnBrowserHoldsTheProfileUnderAnyName) {
  fs::copy_file("/bin/sleep", dir_ / "browser-of-my-own");
  const RunningProgram browser(dir_ / "browser-of-my-own");
  const fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  fs::create_symlink(host_name() + "-" + browser.pid(), profile / PROFILE_SINGLETON_LOCK);
  EXPECT_EQ(profile_refusal(profile), std::nullopt);
  EXPECT_NE(profile_refusal(profile, dir_ / "browser-of-my-own"), std::nullopt);
}

// A missing output folder may be a drive that is coming back: its failure may pass. Its
// text names the folder and the cause in Chinese, with the system's words in brackets.
TEST_F(RunFailureTest, AnOutputFolderThatCannotBeMadeIsAPassingFailure) {
  std::ofstream(dir_ / "file") << "x";
  const struct {
    fs::path folder;
    std::string text;
  } cases[] = {
      {dir_ / "file" / "outputs", "无法创建输出目录 " + (dir_ / "file" / "outputs").string() +
                                      "：路径中有一段不是文件夹（Not a directory）"},
      {"/proc/x", "无法创建输出目录 /proc/x：不存在（No such file or directory）"},
  };
  for (const auto& c : cases) {
    try {
      check_output_folder(c.folder);
      ADD_FAILURE() << "made " << c.folder;
    } catch (const PassingFailure& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// A page that cannot be opened says why, in the browser's words too; an address that can
// never be opened ends the run, one whose cause may pass is restarted.
TEST(ChatPageFailureTest, SaysWhyThePageDidNotOpenAndWhetherItCanPass) {
  const struct {
    std::exception_ptr error;
    const char* text;  // null: passed on as it was
    bool permanent;
  } cases[] = {
      {std::make_exception_ptr(browser::NavigationError("net::ERR_CONNECTION_REFUSED", "x")),
       "无法打开聊天页面：连接被拒绝（net::ERR_CONNECTION_REFUSED）", false},
      {std::make_exception_ptr(browser::NavigationError("net::ERR_NAME_NOT_RESOLVED", "x")),
       "无法打开聊天页面：找不到这个主机名（net::ERR_NAME_NOT_RESOLVED）", false},
      {std::make_exception_ptr(browser::NavigationError("net::ERR_UNSAFE_PORT", "x")),
       "无法打开聊天页面：浏览器不允许访问这个端口（net::ERR_UNSAFE_PORT）", true},
      {std::make_exception_ptr(browser::NavigationError("net::ERR_SOMETHING_NEW", "x")),
       "无法打开聊天页面：页面载入失败（net::ERR_SOMETHING_NEW）", false},
      {std::make_exception_ptr(browser::BrowserError(browser::ErrorKind::kTimeout, "x")),
       "无法打开聊天页面：页面未在 30 秒内载入", false},
      {std::make_exception_ptr(browser::BrowserError(browser::ErrorKind::kClosed, "x")), nullptr,
       false},
  };
  for (const auto& c : cases) {
    const std::exception_ptr failure = chat_page_failure(c.error);
    if (c.text == nullptr) {
      EXPECT_EQ(failure, c.error);
      continue;
    }
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(is_known_failure(failure));
    EXPECT_EQ(is_permanent_failure(failure), c.permanent);
    EXPECT_FALSE(is_passing_failure(failure));
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), std::string(c.text));
    }
  }
}

}  // namespace
}  // namespace marlowen
