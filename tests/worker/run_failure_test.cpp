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

// A missing output folder may be a drive that is coming back: its failure may pass.
TEST_F(RunFailureTest, AnOutputFolderThatCannotBeMadeIsAPassingFailure) {
  std::ofstream(dir_ / "file") << "x";
  try {
    check_output_folder(dir_ / "file" / "outputs");
    ADD_FAILURE() << "made a folder under a file";
  } catch (const PassingFailure& e) {
    EXPECT_NE(std::string(e.what()).find((dir_ / "file" / "outputs").string()), std::string::npos);
  }
}

}  // namespace
}  // namespace marlowen
