// run-worker's run: the attempts under the window's restart rule, the printing of what
// they report, the status file, and a virtual display when the computer has no screen.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/sync_queue.h"
#include "worker/run_params.h"

namespace marlowen {

// The exit status of a run aborted by a second interrupt, as a shell reports Ctrl-C.
inline constexpr int ABORTED_STATUS = 130;

// What run_supervised runs.
enum class RunnerJob {
  kRun,        // the run, with restarts as the runner settings ask, and the status file
  kCheckPage,  // one check of the page (check_page_attempt): no restart, no status file
};

// Runs the attempts of `job` over `file` (see RunSupervisor), writing its log to
// `log_file`. Every log line is printed to standard output as it
// comes, every totals pair as "[STAT] <rounds> <saved>"; the status file (see
// RunStatusFile) is rewritten on every change. When the environment names no display
// (needs_virtual_display), the browser runs on a virtual X server started for the run
// and ended with it. `stop` is the run's stop flag; `interrupts` counts the user's
// interrupts (from a signal handler): the first is answered with the window's stop line,
// the second aborts the run. Call on the main thread, once.
// Returns the exit status: 0 when the run ended by itself or by the stop flag; 1 when a
// failure ended it or no virtual display could be started (the reason on standard
// error); ABORTED_STATUS when the second interrupt aborted it.
int run_supervised(const RunnerParamsFile& file, RunnerJob job, const std::string& log_file,
                   std::shared_ptr<StopFlag> stop, const std::atomic<int>& interrupts);

}  // namespace marlowen
