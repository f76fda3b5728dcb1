#include "worker/supervision/orphan_reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "browser/process.h"

namespace marlowen {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine to run two tiny processes.
constexpr std::chrono::seconds TIMEOUT{10};
constexpr std::chrono::milliseconds POLL_PERIOD{10};

char state_of(pid_t pid) {
  for (const auto& process : browser::list_processes()) {
    if (process.pid == pid) return process.state;
  }
  return 0;  // gone
}

bool wait_for_state(pid_t pid, char state) {
  const auto end = Clock::now() + TIMEOUT;
  while (state_of(pid) != state) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(POLL_PERIOD);
  }
  return true;
}

// A browser-like child leads a process group with a helper in it, and is killed: its
// helper comes to us, and once it has ended it is reaped here rather than left a zombie.
TEST(OrphanReaperTest, AnOrphanedHelperIsReapedAndOurOwnChildIsLeftToItsOwner) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int helper_pipe[2];  // the helper ends when its read end sees the end of this pipe
  int pid_pipe[2];     // tells us the helper's number
  ASSERT_EQ(::pipe(helper_pipe), 0);
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t browser = ::fork();
  ASSERT_GE(browser, 0);
  if (browser == 0) {
    ::setpgid(0, 0);
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::close(helper_pipe[1]);
      char byte;
      [[maybe_unused]] auto n = ::read(helper_pipe[0], &byte, 1);  // ends when told to
      ::_exit(0);
    }
    [[maybe_unused]] auto n = ::write(pid_pipe[1], &helper, sizeof helper);
    ::pause();
    ::_exit(0);
  }
  pid_t helper = 0;
  ASSERT_EQ(::read(pid_pipe[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::kill(browser, SIGKILL);
  ASSERT_TRUE(wait_for_state(browser, 'Z'));
  ::close(helper_pipe[1]);  // the helper's read ends: it leaves by itself
  ASSERT_TRUE(wait_for_state(helper, 'Z'));

  EXPECT_EQ(reap_orphans(), 1u);
  EXPECT_EQ(state_of(helper), 0);
  EXPECT_EQ(state_of(browser), 'Z');  // a group leader: its owner reaps it
  EXPECT_EQ(::waitpid(browser, nullptr, 0), browser);
  for (int fd : {helper_pipe[0], pid_pipe[0], pid_pipe[1]}) ::close(fd);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace marlowen
