/*
 * Runs a supervisor on a detached thread that holds a shared pointer to its handle, so the handle
 * outlives runner() even when the window lets go of it. The mutex guards the failure and the
 * finished flag.
 */
#include "panel/run_thread.h"

#include <thread>
#include <utility>

namespace marlowen {

std::shared_ptr<RunThread> RunThread::create(RunOrder order) {
  std::shared_ptr<RunThread> handle(new RunThread(std::move(order)));
  handle->moveToThread(nullptr);  // destroyed by whichever thread lets go of it last
  return handle;
}

void RunThread::start() {
  std::thread([handle = shared_from_this()] { handle->runner(); }).detach();
}

bool RunThread::wait_finished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return finished_; });
}

void RunThread::runner() {
  const std::optional<std::string> failure = supervisor_.run();
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  // The failure is stored before this, so a receiver can read it; finished_ follows, so a
  // successful wait_finished() means ended() was already emitted.
  emit ended();
  mark_finished();
}

std::optional<std::string> RunThread::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

void RunThread::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace marlowen
