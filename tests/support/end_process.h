// Ending a child process a test started, the way its servers are ended.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace marlowen::testing {

// Sends SIGTERM to the child `pid`, SIGKILL when it has not ended within `grace`, and
// reaps it (looking every `poll_period`). Returns when it has gone. Never fails.
inline void end_child_process(pid_t pid, std::chrono::milliseconds grace,
                              std::chrono::milliseconds poll_period) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(poll_period);
  }
}

}  // namespace marlowen::testing
