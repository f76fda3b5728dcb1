// run-worker's run: the attempts under the window's restart rule, the printing of what
// they report, the status file, and a virtual display when the computer has no screen.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/sync_queue.h"
#include "worker/page/chat_page.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The runner's exit statuses beside 0, a run that ended as asked. A service manager
// restarts the runner after FAILED_STATUS and not after BAD_ARGUMENTS_STATUS,
// INCURABLE_STATUS, PICTURES_NOT_WRITTEN_STATUS or NEEDS_PERSON_STATUS, which wait for the
// user.
// A failure ended the run that a later start may not meet again: among them a virtual
// display slow to get ready or refused a process or its cookie for the moment, and a
// prompts file that cannot be read now.
inline constexpr int FAILED_STATUS = 1;
// Bad arguments, or a parameter file whose content the user must change.
inline constexpr int BAD_ARGUMENTS_STATUS = 2;
// A failure that every later start would meet again: no browser, the working folder in
// use, a profile held by a live browser, no Xvfb installed where a virtual display is
// needed, a page profile that cannot serve (a file that cannot, or a selector the page
// refuses), a log file that cannot be made.
inline constexpr int INCURABLE_STATUS = 3;
// A run that ended as asked but could not write the files of some pictures: a folder
// that refuses them (another account's link, no space, no access) wants the user.
inline constexpr int PICTURES_NOT_WRITTEN_STATUS = 4;
// The chat page wants a person (a sign-in wall, a verification): nobody can answer it
// from here, and a restart would only meet it again.
inline constexpr int NEEDS_PERSON_STATUS = 5;
// A run aborted by a second interrupt, as a shell reports Ctrl-C.
inline constexpr int ABORTED_STATUS = 130;

// What run_supervised runs.
enum class RunnerJob {
  kRun,        // the run, with restarts as the runner settings ask, and the status file
  kCheckPage,  // one check of the page (check_page_attempt): no restart, no status file
};

// Runs the attempts of `job` over `file` (see RunSupervisor), the run's on `profile` (its
// page profile, read when the runner started), writing its log to `log_file`. Every log
// line is printed to standard output as it comes, every totals pair as "[STAT] <rounds>
// <saved>"; the status file (see RunStatusFile) is rewritten on every change and at its
// heartbeat, which beats from the attempt's event loop and the wait between attempts (a
// loop that hangs leaves the file to age). A service manager that listens (see ServiceNotifier)
// hears READY=1 once the first tab is ready, the status line (RunStatusFile::summary) as it
// changes, and, when it keeps a watchdog, WATCHDOG=1 from the attempt's event loop. When the
// environment names no display, or one that does not serve (see check_given_display), the browser
// runs on a virtual X server started for the run, with its cookie in the working folder, and ended
// with it; a display that does not serve is named in the line that says so. `stop` is the
// run's stop flag; `interrupts` counts the user's interrupts (from a signal handler): the
// first is answered with the window's stop line, the second aborts the run. Once the
// display is settled, the process becomes the reaper of the browser's orphans
// (become_orphan_reaper). Call on the main thread, once, while it is the process's only
// thread.
// Returns the exit status: 0 when the run ended by itself or by the stop flag;
// INCURABLE_STATUS when a failure no restart can cure ended it or Xvfb is not installed,
// NEEDS_PERSON_STATUS when the page wants a person (the status file says "needs_person"),
// FAILED_STATUS when another failure ended it, the virtual display's start among them (the
// reason on standard error); PICTURES_NOT_WRITTEN_STATUS when it ended as asked but some
// picture's file could not be written; ABORTED_STATUS when the second interrupt aborted it.
int run_supervised(const RunnerParamsFile& file, const PageProfile& profile, RunnerJob job,
                   const std::string& log_file, std::shared_ptr<StopFlag> stop,
                   const std::atomic<int>& interrupts);

}  // namespace marlowen
