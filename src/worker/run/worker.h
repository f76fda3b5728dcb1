// The worker: one browser run with its tabs, page loops, prompt rounds and capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/capture/capture_store.h"
#include "worker/capture/picture_drought.h"
#include "worker/launch/profile_browser.h"
#include "worker/page/chat_page.h"
#include "worker/run/attempt.h"
#include "worker/run/page_pause.h"
#include "worker/run/prompt_round.h"
#include "worker/run/run_progress.h"
#include "worker/run/run_tabs.h"
#include "worker/run_failure.h"
#include "worker/run_log.h"
#include "worker/settings/run_params.h"
#include "worker/stop_wait.h"

namespace marlowen {

// The most a capture handler that has passed its gates may still take once the run
// wants to close the browser: long enough for a slow 50 MB body, short enough that a
// stuck read cannot hold the run open.
inline constexpr Millis CAPTURE_DRAIN_TIMEOUT{30'000};
// Pause of a tab after a failed round.
inline constexpr Millis FAILED_ROUND_PAUSE{2000};
// What a Stop may take beyond the rest of a wait window under way and the drain of the
// pictures already asked for (CAPTURE_DRAIN_TIMEOUT at most): the round's look at the
// stop flag, the scroll task's grace, and the browser's close and end. A round that has
// not yet submitted its prompt ends at the look; a rest or a failed round's pause as well.
inline constexpr Millis STOP_BOUND =
    STOP_POLL_PERIOD + SCROLL_TASK_GRACE + browser::LONGEST_SHUTDOWN;
// What a round may take beyond its wait window and the typing of its prompt: finding the
// input and the submit button, a few browser commands on the way (each within its own
// bound), the scroll task's grace, and after a failure the tab's check, a new tab's load
// and the pause.
inline constexpr Millis ROUND_BEYOND_WAIT_BOUND =
    INPUT_SELECTOR_WAIT + SUBMIT_SELECTOR_WAIT + 4 * browser::COMMAND_TIMEOUT + SCROLL_TASK_GRACE +
    TAB_RESPONSE_WAIT + NETWORK_IDLE_TIMEOUT + FAILED_ROUND_PAUSE;
// How long a shared plan's claim on a prompt for a round of `params` lasts, in seconds:
// the round's wait window, the typing of the plan's longest prompt (a key per byte at
// most) and ROUND_BEYOND_WAIT_BOUND, so that a round under way never loses its claim,
// while the prompt of a computer that died in the middle of a round is free again after
// one such span.
int64_t claim_expiry_seconds(const RunParams& params, const PromptPlan& plan);
// For tests of several runners sharing a plan: when set, a whole number of seconds that a
// shared plan's claims last instead of claim_expiry_seconds (a runner killed in a test
// frees its prompt quickly). Read once by each worker.
inline constexpr const char* CLAIM_EXPIRY_FOR_TESTING_ENV = "MARLOWEN_CLAIM_EXPIRY_FOR_TESTING";
// The line that ends a run whose every prompt has its target.
std::string plan_done_line(const PromptPlan& plan);
// The plan of `params` when its library (which must exist) says that every prompt has its
// target: a run of it has nothing to do, and needs neither a browser nor a display.
// Nothing without a target, while a prompt still wants pictures, and when the library
// cannot be read (the run then finds out as it goes). Opens the library and closes it
// again. Never fails.
std::optional<PromptPlan> finished_plan(const RunParams& params);
// The failure of an attempt whose browser went away in the middle of its rounds, not
// closed by this program (killed, crashed, or closed by the user).
inline constexpr const char* BROWSER_GONE_TEXT = "浏览器已意外退出";

// Owns one browser run (one attempt). Built, run once and closed on the background
// thread, inside that attempt's event loop; no other thread may call it. It shares the
// log queue, the status queue and the stop flag with the window, which owns them and
// must keep them alive for the worker's life. The worker owns the browser it starts,
// every task it spawns (all ended when run_async returns), the tabs' PageState records
// and the capture store that their responses go to.
class Worker {
 public:
  // Creates the log file's folder and the log file, when missing; reads
  // CLAIM_EXPIRY_FOR_TESTING_ENV. Throws
  // PermanentFailure when either cannot be made. `profile` is the page profile that
  // `ui_params` names, read when the run was started. The output folder is taken as an
  // absolute path, so that the log names every file the same way.
  Worker(RunParams ui_params, PageProfile profile, LogQueue& log_q, StopFlag& stop_event,
         StatQueue& stat_q, std::filesystem::path log_file);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Puts `msg` on the log queue and appends it, stamped, to the log file. Never fails.
  void log(const std::string& msg) const { log_.write(msg); }
  // Adds to the totals and puts the new totals on the status queue.
  void stat(int64_t rounds_inc = 0, int64_t saved_inc = 0);
  // Ends the writing to the log file; later log lines reach the queue only. Never fails.
  void close() { log_.close(); }

  // The whole run: browser start, tabs, page loops until the round limit (counted over
  // the run's attempts, see continue_run) or the stop flag, browser close. Returns when
  // every loop has ended and the browser is closed. Throws PermanentFailure, before any
  // browser start, when the output folder cannot be used (a PassingFailure), no browser is
  // found or a live browser holds the profile, and when the page refuses a selector of the
  // page profile (see refused_selector_failure); a picture library that cannot be used is
  // left off. Throws when the browser or a tab cannot be started or when a page loop fails
  // outside a round. A browser that goes away during the rounds ends them without a line
  // of their own, reopens no tab, and fails the run with BROWSER_GONE_TEXT after one
  // warning line. A browser that will not
  // close after the loops is ended by force with a warning. Cancelled, it stops the
  // browser at once.
  Task<void> run_async();

  // The run's tabs in label order while run_async runs, for tests that act on a tab as a
  // crash or the user would; empty otherwise.
  const std::vector<std::shared_ptr<browser::Page>>& test_tabs() const;

  // Starts `executable` instead of the browser the driver looks up; empty: look it up.
  // Call before run_async.
  void use_browser_executable(std::filesystem::path executable);
  // Makes the run wait for a person when its page wants one (a sign-in wall, a
  // verification): no prompt is typed until a look at the page, every
  // person_check_interval or at each of `resume`'s requests, finds it gone. Without it the
  // run ends with NeedsPersonFailure instead, as nobody may be there. Call before
  // run_async.
  void wait_for_person(std::shared_ptr<ResumeRequests> resume);
  // Makes this attempt go on from `progress` (the run's, which must outlive the worker)
  // and count its rounds into it; without it, the worker begins a run of its own at round
  // 1. Call before run_async.
  void continue_run(RunProgress& progress);

 private:
  // A prompt of the plan that a round has taken: its position, and its claim in a shared
  // library (0: none).
  struct PlannedPrompt {
    size_t position = 0;
    int64_t claim_id = 0;
  };
  // With a target per prompt: makes the run's plan on its first attempt, records it in the
  // library and reads its counts (refresh_plan_counts). Fails only when cancelled.
  Task<void> open_plan();
  // Records the plan in the library once per attempt; false while the library is off.
  Task<bool> plan_in_library();
  // Takes the plan's counts from the library; without one, says once that the run counts
  // its own pictures. Puts the plan's progress on the status queue.
  Task<void> refresh_plan_counts();
  // The prompt the next round of the plan takes (choose_planned_prompt), claimed in a
  // shared library, counted as worked on by this run until released; the library's counts
  // come with it. Nothing when every prompt has its target.
  Task<std::optional<PlannedPrompt>> take_planned_prompt();
  // As take_planned_prompt, but a prompt that another round of this run works on is not
  // taken beside it: the tab waits for that round to release its prompt and chooses
  // again, one round's span (claim_expiry_seconds) at most, less when the user stops;
  // then it shares. Another computer's claim is shared as choose_planned_prompt says.
  Task<std::optional<PlannedPrompt>> take_unshared_planned_prompt();
  // Returns once a round of this run has released its prompt, `give_up` has passed or
  // the user stops. Fails only when cancelled.
  Task<void> wait_for_released_prompt(std::chrono::steady_clock::time_point give_up);
  // Waits until the pictures of the last round of the tab `label` are counted (its tally
  // has closed), so that the prompt stays taken until then and the next choice sees them:
  // CAPTURE_DRAIN_TIMEOUT at most, less when the user stops. Fails only when cancelled.
  Task<void> wait_round_counted(const std::string& label);
  // Ends what take_planned_prompt took; a claim the library cannot end expires.
  Task<void> release_planned_prompt(const PlannedPrompt& taken);
  // One round of the plan on the tab at `index`, as round_of_tab; false also when every
  // prompt has its target (said once in the run) or the run stopped or reached its round
  // limit while the prompt was being chosen.
  Task<bool> planned_round_of_tab(size_t index);
  // A picture of round `round_no` saved as new: counted for its prompt in the plan.
  void count_plan_picture(int64_t round_no);
  // Ends the tabs' rests (plan_done_) and says once in the run that every prompt has its
  // target.
  void say_plan_done();
  // Says once in the run that the plan counts only the run's own pictures.
  void say_counting_own();
  bool shared_library() const { return !ui_params_.library_url.empty(); }

  // The prompt of the round with the 0-based `index`, in the run's prompt order.
  std::string next_prompt(int64_t index) const;
  // Runs the rounds of the tab at `index` (see run_rounds_of_tab); a failure once the
  // browser has gone ends the loop in silence (run_async says it once).
  Task<void> page_loop(size_t index);
  // Runs the rounds of the tab at `index` until the round limit or a Stop. A failed round
  // is logged, its tab recovered and paused FAILED_ROUND_PAUSE; a failure outside a round,
  // or of a round whose browser has gone, ends the loop with it.
  Task<void> run_rounds_of_tab(size_t index);
  // Round `round_no` with `prompt` on the tab at `index`, once the page lets it prompt
  // (wait_page_allows); returns when it ended, by itself, by a Stop before its prompt was
  // submitted (false) or by a failure that was logged. The round's
  // capture closes then (a failed round's after the tab's recovery and pause), and its tally is
  // logged and weighed by the drought watch once its last picture response is handled;
  // a round stopped before its prompt was submitted is not weighed. A round whose browser
  // has gone counts as failed and rethrows its failure, logging nothing.
  Task<bool> round_of_tab(size_t index, int64_t round_no, const std::string& prompt);
  // Before a round of the tab at `index`: looks at its page, and waits while the page
  // wants a person or the run backs off (see page_pause.h). False when a Stop ended the
  // wait. Throws NeedsPersonFailure when the page wants a person and nobody is waited for.
  Task<bool> wait_page_allows(size_t index);
  // Waits until the next look at a page that wants a person: person_check_interval, cut
  // short by a Stop or a request of resume_.
  Task<void> wait_for_person_check(size_t index);
  // Waits out the run's back-off on the tab at `index`, cut short by a Stop.
  Task<void> wait_backing_off(size_t index, std::chrono::steady_clock::time_point until);
  // A look at the tab at `index` found `reading` (with `pictures` from the round it ends):
  // the run's pause takes it; a page that has just come to want a person is kept in a
  // snapshot, and ends the run when nobody is waited for. True when the reading holds the
  // run (the round it ends is refused).
  Task<bool> take_reading(size_t index, const PageReading& reading, bool pictures = false);
  // Counts round `round_no` of the tab `label` as refused by the page.
  void refuse_round(int64_t round_no, const std::string& label);
  // True once the browser has gone without this run closing it.
  bool browser_gone() const;
  // Tells the drought watch what a round of the tab at `index` brought, and the window and
  // the log when that raises or ends the tab's warning; a warning raised also takes a
  // snapshot of the tab, in a task of its own.
  void weigh_round(size_t index, const RoundPictures& pictures);
  Task<void> run_page_loops();
  // Opens the run's tabs, each with an empty capture record, and logs each one ready
  // (with TabReady on the status queue).
  Task<void> open_tabs(browser::Browser& browser);
  // Saves a snapshot of the tab at `index` (see save_page_snapshot) and logs where it went;
  // a tab that gives none is passed over in silence. Fails only when cancelled.
  Task<void> snapshot_tab(size_t index);
  // Sends a response of the tab `label` to the capture.
  void take_response(const std::string& label, std::shared_ptr<browser::Response> resp);

  Task<void> drain_captures();
  Task<void> end_run_tasks();
  // Closes the browser after the loops and logs how it ended; `failure` is the loops'
  // outcome, replaced by a cancellation that arrives meanwhile.
  Task<void> close_browser(browser::Browser& browser, std::exception_ptr& failure);
  // Hands one response of the tab `label` to the capture store; a tab without a record
  // is ignored. Fails as CaptureStore::on_response does.
  Task<void> on_response_common(std::string label, std::shared_ptr<browser::Response> resp);
  // Makes the capture store and opens the output folder's library off the loop (left off,
  // with a warning, when it cannot be used). Cancelled, it ends at once.
  Task<void> open_capture_store();

  RunParams ui_params_;
  RunLog log_;
  StopFlag& stop_event_;
  StatQueue& stat_q_;
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::map<std::string, PageState> page_states_;  // by tab label
  std::unique_ptr<CaptureStore> store_;       // made by run_async, once the output folder is there
  std::filesystem::path browser_executable_;  // empty: the driver looks it up
  PictureDroughtWatch picture_drought_;
  const PageProfile profile_;
  PagePause page_pause_;
  std::shared_ptr<ResumeRequests> resume_;  // null: a page that wants a person ends the run

  // The run's rounds begun, over its attempts: own_progress_ unless continue_run gave the
  // run's. Needs no lock: a page loop tests and increments it without giving way in
  // between, and all loops run on one thread.
  RunProgress own_progress_;
  RunProgress* progress_ = &own_progress_;
  // With a target per prompt: the prompt of each round begun by this attempt (a picture
  // counts for its round's prompt, also when it arrives late), how many of this attempt's
  // rounds work on each of the plan's prompts now (by position), and whether this
  // attempt has recorded the plan in the library.
  std::map<int64_t, std::string> round_prompts_;
  std::vector<int64_t> plan_workers_;
  bool plan_recorded_ = false;
  // Set once every prompt of the plan has its target: the tabs' rests end then. Never set
  // without a plan.
  StopFlag plan_done_;
  AsyncLock plan_choice_lock_;    // held by take_planned_prompt
  ChangeNotifier plan_released_;  // a round of this attempt has released its prompt
  // From CLAIM_EXPIRY_FOR_TESTING_ENV; 0: claim_expiry_seconds.
  int64_t claim_expiry_for_testing_ = 0;

  // The run's own state, alive while run_async runs.
  std::unique_ptr<TaskScope> tasks_;
  std::shared_ptr<browser::Browser> browser_;  // once launched
  std::unique_ptr<RunTabs> tabs_;              // made once the browser runs
  // Set when a page loop ended because the browser had gone.
  bool browser_lost_ = false;
  std::vector<TaskHandle> capture_tasks_;
  // Set once the run is being cancelled: failures of the closing browser are expected.
  bool winding_down_ = false;
  // What the rounds share, made with tasks_; refers to the members above, and outlives
  // every task of the run.
  std::optional<RoundContext> round_context_;
};

// One attempt of a run: builds a Worker that goes on from `progress` (see
// Worker::continue_run), awaits its run_async, always closes it, and passes on any failure
// (one of the Worker constructor's included). `browser_executable` as for
// Worker::use_browser_executable, `resume` as for Worker::wait_for_person (null: a page that
// wants a person ends the run).
Task<void> run_worker_attempt(const RunParams& params, const PageProfile& profile, LogQueue& log_q,
                              StopFlag& stop_event, StatQueue& stat_q,
                              const std::filesystem::path& log_file, RunProgress& progress,
                              std::filesystem::path browser_executable = {},
                              std::shared_ptr<ResumeRequests> resume = nullptr);

// The attempts of a run started with the page profile `profile` (read once, when the run
// was started: an attempt never reads the file again): run_worker_attempt with the browser
// the driver looks up, waiting for a person at `resume`'s requests when given.
AttemptFn worker_attempts(PageProfile profile, std::shared_ptr<ResumeRequests> resume = nullptr);

// The failure that ends a run whose page refused a selector of its page profile, which no
// restart can mend: `refusal` (the round's RefusedSelector) with the profile file that
// `profile_file` (a run's setting, relative to the working folder) names, or the
// built-in profile when it is empty.
PermanentFailure refused_selector_failure(const std::string& refusal,
                                          const std::string& profile_file);

}  // namespace marlowen
