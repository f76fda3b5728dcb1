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
  supervisor_.run();
  emit ended();
  mark_finished();
}

void RunThread::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace marlowen
