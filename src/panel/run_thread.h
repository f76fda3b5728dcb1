// The background side of a run in the window: the thread that one Start launches, which
// runs the attempts under a RunSupervisor, and the handle through which the window can
// wind the thread up when the program ends.
#pragma once

#include <QObject>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "worker/supervision/run_supervisor.h"

namespace marlowen {

// The handle of one background run thread. The thread owns a share of the handle and
// of everything in its RunOrder, and is detached: nothing ever has to wait for it.
// The handle belongs to no Qt thread, so whichever side drops it last may destroy it.
// Every public method may be called from any thread.
class RunThread : public QObject, public std::enable_shared_from_this<RunThread> {
  Q_OBJECT

 public:
  // A handle whose thread has not started yet: connect to ended() first, then start().
  static std::shared_ptr<RunThread> create(RunOrder order);
  // Starts the thread, once. It runs the attempts of `order` (see RunSupervisor) and
  // emits ended() as its last act. Throws std::system_error when no thread can be started.
  void start();

  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  // Ends the run as soon as its tasks allow (see RunSupervisor::abort); ended() still
  // comes last. For the end of the program.
  void abort() { supervisor_.abort(); }
  // True when the thread has made its last act within `bound`; false on time-out.
  bool wait_finished(std::chrono::milliseconds bound);
  // See RunSupervisor::permanent_failure.
  std::optional<std::string> permanent_failure() { return supervisor_.permanent_failure(); }
  // The failure that ended the run for good (see RunSupervisor::run); nothing while it
  // runs, or when it ended by itself or by Stop.
  std::optional<std::string> failure();

 signals:
  // Emitted on the run thread once every line and total of the run has been queued.
  // Receivers connect with Qt::QueuedConnection.
  void ended();

 private:
  explicit RunThread(RunOrder order) : supervisor_(std::move(order)) {}

  // The thread's body.
  void runner();
  void mark_finished();

  RunSupervisor supervisor_;
  std::mutex mutex_;
  std::condition_variable changed_;     // signals finished_
  bool finished_ = false;               // guarded
  std::optional<std::string> failure_;  // guarded
};

}  // namespace marlowen
