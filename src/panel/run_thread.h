// The background side of a run: the thread that one Start launches, its attempts, the
// automatic restart after a failed attempt, and the handle through which the window can
// wind the thread up when the program ends.
#pragma once

#include <QObject>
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
#include "worker/run_log.h"
#include "worker/run_params.h"

namespace marlowen {

// One attempt, run on the attempt's own event loop: builds a worker from the record,
// runs it to its end and closes it. Completes when the run ended by itself; fails with
// the failure that ended it. The references stay valid until the task has ended.
using AttemptFn =
    std::function<Task<void>(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                             StatQueue& stat_q, const std::filesystem::path& log_file)>;

// What one Start hands to its background thread. Captured on the GUI thread before the
// thread starts and only read afterwards. The queues and the stop flag are shared with
// the window, so that either side may outlive the other.
struct RunOrder {
  RunParams params;
  bool autorestart = DEFAULT_AUTORESTART;
  int64_t restart_delay_sec = DEFAULT_RESTART_DELAY;  // within [0, LONGEST_WAIT_SEC]
  std::filesystem::path log_file;
  AttemptFn attempt;
  std::shared_ptr<LogQueue> log_q;
  std::shared_ptr<StatQueue> stat_q;
  std::shared_ptr<StopFlag> stop_event;
};

// The handle of one background run thread. The thread owns a share of the handle and
// of everything in its RunOrder, and is detached: nothing ever has to wait for it.
// The handle belongs to no Qt thread, so whichever side drops it last may destroy it.
// Every public method may be called from any thread.
class RunThread : public QObject, public std::enable_shared_from_this<RunThread> {
  Q_OBJECT

 public:
  // A handle whose thread has not started yet: connect to ended() first, then start().
  static std::shared_ptr<RunThread> create(RunOrder order);
  // Starts the thread, once. It runs the attempts of `order` and emits ended() as its last
  // act. Throws std::system_error when no thread can be started.
  void start();

  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  // Ends the run as soon as its tasks allow: cancels the attempt under way (its tasks
  // see a cancellation and clean up, the worker closing its browser and its log file),
  // cuts a restart delay short, and starts no further attempt. Lines about the aborted
  // attempt are not put; ended() still comes last. For the end of the program.
  void abort();
  // True when the thread has made its last act within `bound`; false on time-out.
  bool wait_finished(std::chrono::milliseconds bound);
  // The text of the failure that ended the run without a restart because no restart
  // could cure it (see PermanentFailure; a PassingFailure counts only at the first attempt
  // or after Stop, at a restart it is tried again after the delay); nothing otherwise.
  std::optional<std::string> permanent_failure();

 signals:
  // Emitted on the run thread once every line and total of the run has been queued.
  // Receivers connect with Qt::QueuedConnection.
  void ended();

 private:
  explicit RunThread(RunOrder order)
      : order_(std::move(order)), log_(*order_.log_q, order_.log_file) {}

  // The thread's body.
  void runner();
  // One attempt on a fresh event loop. The failure that ended it, or null.
  std::exception_ptr run_attempt();
  // Tells the window that every tab now waits for the restart delay, then waits it out
  // (see sleep_unless_aborted).
  void wait_restart_delay();
  // Blocks the run thread for `delay` or until abort() or the stop flag, whichever
  // comes first.
  void sleep_unless_aborted(std::chrono::seconds delay);
  bool aborted();
  void mark_finished();

  const RunOrder order_;
  const RunLog log_;  // the thread's own lines about the attempts
  std::mutex mutex_;
  std::condition_variable changed_;               // signals aborted_ and finished_
  EventLoop* attempt_loop_ = nullptr;             // the loop of the attempt under way; guarded
  bool aborted_ = false;                          // guarded
  bool finished_ = false;                         // guarded
  std::optional<std::string> permanent_failure_;  // guarded
};

}  // namespace marlowen
