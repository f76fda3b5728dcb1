/*
 * Picks processes out of a process listing or /proc by parentage or command line, then signals or
 * counts them. A separate helper forks, so that code which ends its process can run without ending
 * the test.
 */
#include "support/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "browser/process.h"

namespace marlowen::testing {
namespace {

// The NUL-separated command line of `/proc/<pid>`; empty once the process has gone.
std::string command_line(const std::filesystem::path& proc_entry) {
  std::ifstream in(proc_entry / "cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int signal_child_browsers(int signal) {
  return signal_browsers_of(::getpid(), signal);
}

int signal_browsers_of(pid_t parent, int signal) {
  int signalled = 0;
  for (const browser::ProcessEntry& process : browser::list_processes()) {
    if (process.parent == parent && process.command.find("chrom") != std::string::npos) {
      // Adds 1 only when kill succeeds, so a process that ended after the listing is not counted.
      signalled += ::kill(process.pid, signal) == 0;
    }
  }
  return signalled;
}

int signal_renderers(int signal) {
  const auto processes = browser::list_processes();
  std::map<pid_t, pid_t> parent_of;
  for (const auto& process : processes) parent_of[process.pid] = process.parent;
  auto descends_from_us = [&](pid_t pid) {
    // Climbs the parent links of the one listing taken above, stopping at pid 1 or at a pid not
    // listed. With this process as 100, a renderer 220 under 210 under 200 under 100 matches once
    // p reaches 200.
    for (pid_t p = pid; p > 1 && parent_of.count(p); p = parent_of[p]) {
      if (parent_of[p] == ::getpid()) return true;
    }
    return false;
  };
  int signalled = 0;
  for (const auto& process : processes) {
    const auto line = command_line(std::filesystem::path("/proc") / std::to_string(process.pid));
    if (line.find("--type=renderer") != std::string::npos && descends_from_us(process.pid)) {
      signalled += ::kill(process.pid, signal) == 0;
    }
  }
  return signalled;
}

size_t processes_naming(const std::string& needle) {
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // An entry with no readable cmdline gives an empty string, which a non-empty needle never
    // matches.
    if (command_line(entry.path()).find(needle) != std::string::npos) ++found;
  }
  return found;
}

int run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // An exception must not unwind past here, or the child would carry on running the caller's
    // code.
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace marlowen::testing
