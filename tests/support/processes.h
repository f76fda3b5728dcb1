// Looking for the browser processes a test started, the way a user would see them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace marlowen::testing {

// Sends `signal` to every Chromium process whose parent is this process (the browsers the
// driver started), as a user closing the window (SIGTERM) or a crash (SIGKILL) would.
// Returns how many were signalled.
int signal_child_browsers(int signal);
// The same for the browsers that the process `parent` started (a runner this test started).
int signal_browsers_of(pid_t parent, int signal);

// Sends `signal` to every renderer process of the browsers this process started, as a
// renderer crash would end them (SIGKILL). Returns how many were signalled.
int signal_renderers(int signal);

// How many processes name `needle` in their command line (for a browser: its profile
// folder, which the driver passes as an absolute path).
size_t processes_naming(const std::string& needle);

// Runs `body` in a child process and returns its exit status: 0 when it returned, 3 when
// it threw, the code given to _exit when it ended so (as a crash point does: nothing of
// the process is cleaned up, as in a kill), -1 when a signal ended it.
int run_in_child(const std::function<void()>& body);

}  // namespace marlowen::testing
