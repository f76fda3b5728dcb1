/*
 * Has the kernel hand orphaned descendants to this process, then scans the process list once per
 * period and collects those that have ended.
 */
#include "worker/supervision/orphan_reaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "browser/process.h"

namespace marlowen {

void become_orphan_reaper() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(ORPHAN_REAP_PERIOD);
      reap_orphans();
    }
  }).detach();
}

size_t reap_orphans() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  size_t reaped = 0;
  try {
    for (const auto& process : browser::list_processes()) {
      const bool adopted =
          process.parent == self && process.group != own_group && process.group != process.pid;
      // Waiting for this one pid, not for -1, leaves the exit status of other children to whoever
      // started them. WNOHANG keeps the scan from blocking.
      if (adopted && process.state == 'Z' && ::waitpid(process.pid, nullptr, WNOHANG) > 0) {
        ++reaped;
      }
    }
  } catch (const std::exception&) {
    // /proc could not be read this time: the next look reaps them.
  }
  return reaped;
}

}  // namespace marlowen
