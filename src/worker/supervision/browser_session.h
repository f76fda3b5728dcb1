// A browser opened for a job other than a run: signing in, or checking the page. It runs
// on the working folder's profile with one tab at the run's start address, and closes
// when its job ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/sync_queue.h"
#include "worker/run/run_tabs.h"
#include "worker/run_log.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// What a session's job works with, alive while the job runs.
struct SessionTab {
  browser::Browser& browser;
  std::shared_ptr<browser::Page> page;  // the one tab, labelled p1, loaded
  const RunLog& log;
  const StopFlag& stop;
  TaskScope& tasks;  // the session's: a task spawned here ends with it
};
using SessionJob = std::function<Task<void>(SessionTab& tab)>;

// Runs `job` on a browser of its own, on the session's event loop; the queue and the flag
// are the caller's and must outlive the call. Makes the log file when missing, checks
// and launches the browser on the profile (see profile_browser.h), opens one tab at
// `params.start_url` as a run opens its tabs (`sink` gets the tab's responses from its
// first request on, the page's own load included), runs `job`, then closes the browser with a line
// saying how it ended. A browser that went while the job ran (the user closed it) ends the session
// normally, together with the job's failures from its going. Throws PermanentFailure when the log
// file cannot be made or the checks fail, browser::BrowserError when the browser or its tab cannot
// be started, and the job's other failures. Cancelled, it stops the browser at once.
Task<void> run_browser_session(RunParams params, LogQueue& log_q, StopFlag& stop,
                               std::filesystem::path log_file,
                               std::filesystem::path browser_executable, RunTabs::ResponseSink sink,
                               SessionJob job);

}  // namespace marlowen
