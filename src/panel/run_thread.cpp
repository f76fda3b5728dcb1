#include "panel/run_thread.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "worker/packaged_browser.h"
#include "worker/run_failure.h"
#include "worker/run_log.h"
#include "worker/stop_wait.h"

namespace marlowen {

std::shared_ptr<RunThread> RunThread::create(RunOrder order) {
  std::shared_ptr<RunThread> handle(new RunThread(std::move(order)));
  handle->moveToThread(nullptr);  // destroyed by whichever thread lets go of it last
  return handle;
}

void RunThread::start() {
  std::thread([handle = shared_from_this()] { handle->runner(); }).detach();
}

void RunThread::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  if (attempt_loop_ != nullptr) attempt_loop_->request_stop();
  changed_.notify_all();
}

bool RunThread::wait_finished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return finished_; });
}

void RunThread::runner() {
  setup_packaged_browser_env();
  const std::string delay = std::to_string(order_.restart_delay_sec) + "s";
  for (int attempt = 1; !order_.stop_event->is_set() && !aborted(); ++attempt) {
    const std::exception_ptr failure = run_attempt();
    if (!failure || aborted()) break;
    // Nobody may be there to mend a passing cause at a restart: it gets time to pass.
    // At the first attempt, or once Stop was pressed, the user is there to see to it.
    if (attempt > 1 && is_passing_failure(failure) && !order_.stop_event->is_set()) {
      log_.write("[WARN] 暂时无法开始本次重启：" + failure_text(failure) + "，" + delay +
                 " 后重试…");
      wait_restart_delay();
      continue;
    }
    order_.stat_q->push(RunFailed{});
    log_.write("[FATAL] 后台崩溃：" + failure_text(failure));
    if (is_permanent_failure(failure)) {
      std::lock_guard lock(mutex_);
      permanent_failure_ = failure_text(failure);
      break;
    }
    if (!order_.autorestart || order_.stop_event->is_set()) break;
    log_.write("[INFO] " + delay + " 后自动重启…");
    wait_restart_delay();
  }
  emit ended();
  mark_finished();
}

std::exception_ptr RunThread::run_attempt() {
  EventLoop loop;
  {
    std::lock_guard lock(mutex_);
    attempt_loop_ = &loop;
    if (aborted_) loop.request_stop();
  }
  std::exception_ptr failure;
  try {
    loop.run(order_.attempt(order_.params, *order_.log_q, *order_.stop_event, *order_.stat_q,
                            order_.log_file));
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  attempt_loop_ = nullptr;
  return failure;
}

void RunThread::wait_restart_delay() {
  // Every tab of the failed attempt waits for the new one.
  const std::chrono::seconds delay(order_.restart_delay_sec);
  for (int64_t tab = 1; tab <= order_.params.concurrency; ++tab) {
    order_.stat_q->push(
        tab_activity("p" + std::to_string(tab), TabActivity::Kind::kRestartWait, delay));
  }
  sleep_unless_aborted(delay);
}

void RunThread::sleep_unless_aborted(std::chrono::seconds delay) {
  // Stop is a flag without a signal: look at it every STOP_POLL_PERIOD.
  const auto end = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mutex_);
  while (!aborted_ && !order_.stop_event->is_set() && std::chrono::steady_clock::now() < end) {
    changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + STOP_POLL_PERIOD));
  }
}

std::optional<std::string> RunThread::permanent_failure() {
  std::lock_guard lock(mutex_);
  return permanent_failure_;
}

bool RunThread::aborted() {
  std::lock_guard lock(mutex_);
  return aborted_;
}

void RunThread::mark_finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

}  // namespace marlowen
