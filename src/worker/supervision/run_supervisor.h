// The supervision of one run's attempts: the automatic restart after a failed attempt,
// its delay, and the failures that no restart can cure. The window's run thread and the
// headless runner both run their attempts through it, so that they restart alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/run/attempt.h"
#include "worker/run_log.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The lines that answer the user's Stop, in the window and the headless runner alike: the
// first Stop (or Ctrl-C) lets the rounds under way end, the second ends the run at once.
inline constexpr const char* STOP_REQUESTED_LINE = "[INFO] 停止信号已发送，请稍候…";
inline constexpr const char* STOP_NOW_LINE = "[INFO] 立即停止，正在关闭浏览器…";

// What one run is made of. Captured before the run starts and only read afterwards. The
// queues and the stop flag are shared with whoever shows the run (the window, the
// headless runner's printer), so that either side may outlive the other.
struct RunOrder {
  RunParams params;
  bool autorestart = DEFAULT_AUTORESTART;
  int64_t restart_delay_sec = DEFAULT_RESTART_DELAY;  // within [0, LONGEST_WAIT_SEC]
  std::filesystem::path log_file;
  AttemptFn attempt;
  std::shared_ptr<LogQueue> log_q;
  std::shared_ptr<StatQueue> stat_q;
  std::shared_ptr<StopFlag> stop_event;
  // Called on the run's thread every `alive_period` while the run lives: from the event
  // loop of the attempt under way (a loop that hangs stops calling it) and from the
  // restart delay. Empty: never called.
  std::function<void()> alive;
  Millis alive_period{0};
};

// Runs the attempts of one RunOrder, one after another on the thread that calls run(),
// handing each the run's progress (the rounds begun so far, see RunProgress). Before each
// attempt it puts AttemptStarted on the status queue. After a failed attempt
// it says so ("[FATAL] 后台崩溃：…", RunFailed on the status queue) and, with autorestart
// and no Stop, waits the restart delay (every tab shown waiting) and starts the next one.
// A PermanentFailure ends the run (a NeedsPersonFailure with a line of its own, not as a
// crash); a PassingFailure at a restart is tried again after the
// delay instead (see run_failure.h). The stop flag lets the attempt under way end and
// starts no further one.
//
// Threading: run() is called once, on the run's thread; abort() and permanent_failure()
// may be called from any thread at any time.
class RunSupervisor {
 public:
  explicit RunSupervisor(RunOrder order)
      : order_(std::move(order)), log_(*order_.log_q, order_.log_file) {}
  RunSupervisor(const RunSupervisor&) = delete;
  RunSupervisor& operator=(const RunSupervisor&) = delete;

  // Runs the attempts until one ends by itself, the stop flag or abort() ends the run, or
  // a failure is not restarted. Returns the text of the failure that ended the run;
  // nothing when it ended by itself, by the stop flag or by abort(). Never throws.
  std::optional<std::string> run();
  // Ends the run as soon as its tasks allow: cancels the attempt under way (its tasks
  // see a cancellation and clean up, the worker closing its browser and its log file),
  // cuts a restart delay short, and starts no further attempt. Lines about the aborted
  // attempt are not put.
  void abort();
  // The text of the failure that ended the run without a restart because no restart
  // could cure it (see PermanentFailure; a PassingFailure counts only at the first attempt
  // or after Stop, at a restart it is tried again after the delay); nothing otherwise.
  std::optional<std::string> permanent_failure();
  // True when the run was ended by a PermanentFailure that is no PassingFailure: a new run
  // started later would meet it again.
  bool ended_incurably();
  // True when the run was ended by its page wanting a person (NeedsPersonFailure), which
  // only a person can mend.
  bool ended_needing_person();

 private:
  // One attempt on a fresh event loop. The failure that ended it, or null.
  std::exception_ptr run_attempt();
  // Calls order_.alive every alive_period, for ever: a task on the attempt's loop.
  Task<void> say_alive();
  // Tells the window that every tab now waits for the restart delay, then waits it out
  // (see sleep_unless_aborted).
  void wait_restart_delay();
  // Blocks the run's thread for `delay` or until abort() or the stop flag, whichever
  // comes first.
  void sleep_unless_aborted(std::chrono::seconds delay);
  bool aborted();

  const RunOrder order_;
  const RunLog log_;      // the supervisor's own lines about the attempts
  RunProgress progress_;  // the run thread's; handed to each attempt in turn
  std::mutex mutex_;
  std::condition_variable changed_;               // signals aborted_
  EventLoop* attempt_loop_ = nullptr;             // the loop of the attempt under way; guarded
  bool aborted_ = false;                          // guarded
  std::optional<std::string> permanent_failure_;  // guarded
  bool incurable_ = false;                        // guarded
  bool needs_person_ = false;                     // guarded
};

}  // namespace marlowen
