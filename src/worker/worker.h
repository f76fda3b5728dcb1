// The worker: one browser run with its tabs, page loops, prompt rounds and capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/capture_store.h"
#include "worker/picture_drought.h"
#include "worker/run_params.h"
#include "worker/stop_wait.h"

namespace marlowen {

// The most a capture handler that has passed its gates may still take once the run
// wants to close the browser: long enough for a slow 50 MB body, short enough that a
// stuck read cannot hold the run open.
inline constexpr Millis CAPTURE_DRAIN_TIMEOUT{30'000};
// Pause of a tab after a failed round.
inline constexpr Millis FAILED_ROUND_PAUSE{2000};
// How long a new tab may take to reach network idle before it is used anyway.
inline constexpr Millis NETWORK_IDLE_TIMEOUT{60'000};
// Time the scroll task gets to end by itself after the wait window.
inline constexpr Millis SCROLL_TASK_GRACE{2000};
// How long a tab whose round failed may take to run a one-line script before it counts
// as hung: a healthy tab answers within milliseconds, even while it loads.
inline constexpr Millis TAB_RESPONSE_WAIT{5000};
// What a Stop may take beyond the rest of a wait window under way and the drain of the
// pictures already asked for (CAPTURE_DRAIN_TIMEOUT at most): the round's look at the
// stop flag, the scroll task's grace, and the browser's close and end. A round that has
// not yet submitted its prompt ends at the look; a rest or a failed round's pause as well.
inline constexpr Millis STOP_BOUND =
    STOP_POLL_PERIOD + SCROLL_TASK_GRACE + browser::kLongestShutdown;
// The browser profile, relative to the working folder: keeps the user's sign-in.
inline constexpr const char* PROFILE_DIR = "doubao-profile";

// The longest wait in seconds that any setting can ask for (ten years): far beyond any
// real wait, and small enough that a clock plus it never overflows.
inline constexpr int64_t LONGEST_WAIT_SEC = int64_t{10} * 365 * 24 * 3600;

// Milliseconds of a duration given in whole seconds: negative counts as 0, and more than
// LONGEST_WAIT_SEC counts as LONGEST_WAIT_SEC.
Millis seconds_to_wait(int64_t seconds);

// Owns one browser run (one attempt). Built, run once and closed on the background
// thread, inside that attempt's event loop; no other thread may call it. It shares the
// log queue, the status queue and the stop flag with the window, which owns them and
// must keep them alive for the worker's life. The worker owns the browser it starts,
// every task it spawns (all ended when run_async returns), the tabs' PageState records
// and the capture store that their responses go to.
class Worker {
 public:
  // Creates the log file's folder and opens the log file for appending.
  // Throws PermanentFailure when either fails.
  Worker(RunParams ui_params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
         std::filesystem::path log_file);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Puts `msg` on the log queue and appends it, stamped, to the log file. Never fails.
  void log(const std::string& msg);
  // Adds to the totals and puts the new totals on the status queue.
  void stat(int64_t rounds_inc = 0, int64_t saved_inc = 0);
  // Closes the log file; later log lines reach the queue only. Never fails.
  void close();

  // The whole run: browser start, tabs, page loops until the round limit or the stop
  // flag, browser close. Returns when every loop has ended and the browser is closed.
  // Throws PermanentFailure, before any browser start, when the output folder cannot be
  // used (a PassingFailure), no browser is found or a live browser holds the profile; a
  // picture library that cannot be used is left off. Throws when the browser or a tab
  // cannot be started or when a page loop fails outside a round. A browser that will not
  // close after the loops is ended by force with a warning. Cancelled, it stops the
  // browser at once.
  Task<void> run_async();

  // The run's tabs in label order while run_async runs, for tests that act on a tab as a
  // crash or the user would; empty otherwise.
  const std::vector<std::shared_ptr<browser::Page>>& tabs() const { return pages_; }

  // Starts `executable` instead of the browser the driver looks up; empty: look it up.
  // Call before run_async.
  void use_browser_executable(std::filesystem::path executable);

  // One prompt round on `page`; returns how many pictures the tab newly saved. Throws
  // StoppedBeforeSubmit when the stop flag was set before its prompt was submitted, and
  // what the round's steps throw when they fail.
  Task<int64_t> run_one_round(std::shared_ptr<browser::Page> page, std::string prompt_text,
                              int64_t round_no, std::string page_label);

 private:
  void write_logfile(const std::string& line);
  // The prompt of the round with the 0-based `index`, in the run's prompt order.
  std::string next_prompt(int64_t index);
  Task<void> page_loop(std::shared_ptr<browser::Page> page, int64_t page_idx);
  Task<void> run_page_loops(const std::vector<std::shared_ptr<browser::Page>>& pages);
  Task<void> open_tabs(browser::Browser& browser);
  // Opens a tab, in place of `replaced` when given, at the start address with the capture
  // and dialog handlers of `label`.
  Task<std::shared_ptr<browser::Page>> open_tab(browser::Browser& browser, const std::string& label,
                                                std::shared_ptr<browser::Page> replaced = nullptr);
  // After a failed round: a tab that crashed or does not answer is replaced by a new one
  // with the same label. Returns the tab to go on with. Throws when no tab can be opened.
  Task<std::shared_ptr<browser::Page>> recover_tab(std::shared_ptr<browser::Page> page,
                                                   int64_t page_idx, const std::string& label);

  Task<void> drain_captures();
  Task<void> end_run_tasks();
  static Task<void> close_quietly(browser::Browser& browser);
  // Closes the browser after the loops and logs how it ended; `failure` is the loops'
  // outcome, replaced by a cancellation that arrives meanwhile.
  Task<void> close_browser(browser::Browser& browser, std::exception_ptr& failure);
  // Hands one response of the tab `label` to the capture store; a tab without a record
  // is ignored. Fails as CaptureStore::on_response does.
  Task<void> on_response_common(std::string label, std::shared_ptr<browser::Response> resp);
  Task<void> auto_scroll_during_round(std::shared_ptr<browser::Page> page, PageState& state);
  void reset_page_state(PageState& state, int64_t round_no, std::filesystem::path round_out,
                        std::string prompt);
  // Finds the input, types `text` and submits it. Throws when a step fails, and
  // StoppedBeforeSubmit when the stop flag is set before anything was submitted.
  Task<void> submit_prompt(std::shared_ptr<browser::Page> page, std::string text);
  Task<void> enter_prompt(browser::Page& page, browser::Element& input, const std::string& text);
  // Makes the capture store over the output folder's library (left off, with a warning,
  // when it cannot be used).
  void open_capture_store();
  // True when the tab `label` has a record whose capture is open.
  bool capture_open(const std::string& label) const;

  RunParams ui_params_;
  LogQueue& log_q_;
  StopFlag& stop_event_;
  StatQueue& stat_q_;
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::filesystem::path log_file_;
  std::ofstream fh_;
  std::map<std::string, PageState> page_states_;  // by tab label
  std::unique_ptr<CaptureStore> store_;       // made by run_async, once the output folder is there
  std::filesystem::path browser_executable_;  // empty: the driver looks it up
  PictureDroughtWatch picture_drought_;

  // The run's own state, alive while run_async runs.
  std::unique_ptr<TaskScope> tasks_;
  browser::Browser* browser_ = nullptr;  // the run's browser, for replacing a broken tab
  std::vector<std::shared_ptr<browser::Page>> pages_;
  // The run-wide round counter. Needs no lock: a page loop tests and increments it
  // without giving way in between, and all loops run on one thread.
  int64_t round_counter_ = 0;
  std::vector<TaskHandle> capture_tasks_;
  // Set once the run is being cancelled: failures of the closing browser are expected.
  bool winding_down_ = false;
};

// One attempt of a run: builds a Worker, awaits its run_async, always closes it, and
// passes on any failure (one of the Worker constructor's included). `browser_executable`
// as for Worker::use_browser_executable.
Task<void> run_worker_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                              StatQueue& stat_q, const std::filesystem::path& log_file,
                              std::filesystem::path browser_executable = {});

}  // namespace marlowen
