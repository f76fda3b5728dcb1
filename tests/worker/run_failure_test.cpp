#include "worker/run_failure.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The reason check_profile_free gives for `profile`; nothing when it finds it free.
std::optional<std::string> profile_refusal(const fs::path& profile) {
  try {
    check_profile_free(profile);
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
  const struct {
    const char* what;
    std::optional<std::string> link_target;  // nothing: no link
    std::vector<std::string> reason_parts;   // empty: the profile is free
  } cases[] = {
      {"no link", std::nullopt, {}},
      {"a live browser of this host",
       host_name() + "-" + me,
       {"浏览器配置文件夹正被另一个浏览器使用（进程 " + me + "）："}},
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
