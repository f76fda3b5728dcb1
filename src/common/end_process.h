// Ending a child process that this process started and owns (a server it needs for a
// while), and reaping it.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace marlowen {

// Sends SIGTERM to the child `pid`, SIGKILL when it has not ended within `grace`, and
// reaps it (looking every `poll_period`). Returns when it has gone, with its wait status
// (a child that had already ended keeps its own). Never fails. Any thread may call it,
// once per child.
inline int end_child_process(pid_t pid, std::chrono::milliseconds grace,
                             std::chrono::milliseconds poll_period) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(poll_period);
  }
  return status;
}

}  // namespace marlowen
