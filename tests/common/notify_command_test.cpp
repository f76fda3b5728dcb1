// The user's notify command: it gets the event on its standard input and no secret in its
// environment; one that fails or hangs is reported and ended, never waited for longer
// than its bound.
#include "common/notify_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/fs.h"
#include "common/text.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using NotifyCommandTest = testing::ScratchFolderTest;
using std::chrono::milliseconds;

TEST_F(NotifyCommandTest, TheCommandReadsTheEventWithoutTheDatabasesSecrets) {
  const fs::path input = dir_ / "input.json";
  const fs::path environment = dir_ / "environment.txt";
  ::setenv("PGPASSWORD", "geheim", 1);
  const auto failure = run_notify_command(
      {"/bin/sh", "-c", "cat > \"$0\"; env > \"$1\"", input.string(), environment.string()},
      "{\"event\":\"ended\"}\n", milliseconds(10'000));
  ::unsetenv("PGPASSWORD");
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(read_file(input), "{\"event\":\"ended\"}\n");
  EXPECT_EQ(read_file(environment).find("geheim"), std::string::npos);
}

// A failure is said in the log's words; a command that hangs, and what it started, are
// ended after the bound; one that reads nothing costs nothing.
TEST_F(NotifyCommandTest, ACommandThatFailsOrHangsIsReportedAndEnded) {
  const fs::path grandchild = dir_ / "grandchild.pid";
  const struct {
    const char* what;
    std::vector<std::string> command;
    const char* says;  // null: it succeeds
  } cases[] = {
      {"fails", {"/bin/false"}, "退出状态 1"},
      {"no such program", {"marlowen-no-such-program"}, "无法运行 marlowen-no-such-program："},
      {"hangs, with a child of its own",
       {"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", grandchild.string()},
       "超过 1 秒仍未结束，已终止"},
      {"leaves its input unread", {"/bin/true"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    const auto failure =
        run_notify_command(c.command, std::string(100'000, 'x'), milliseconds(500));
    // Only catches a hang: the bound, the grace and a little.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              NOTIFY_COMMAND_GRACE + std::chrono::seconds(5));
    if (c.says == nullptr) {
      EXPECT_EQ(failure, std::nullopt);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->rfind(c.says, 0), 0u) << *failure;
    }
  }
  // The hung command's own child went with it (a zombie's command line is empty).
  std::string sleeper_command;
  try {
    sleeper_command = read_file("/proc/" + trim(read_file(grandchild)) + "/cmdline");
  } catch (const std::exception&) {
    // gone and reaped
  }
  EXPECT_FALSE(sleeper_command.starts_with("sleep")) << sleeper_command;
}

}  // namespace
}  // namespace marlowen
