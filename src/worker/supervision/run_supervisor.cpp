#include "worker/supervision/run_supervisor.h"

#include <algorithm>
#include <utility>

#include "worker/failure_words.h"
#include "worker/run/page_pause.h"
#include "worker/run_failure.h"
#include "worker/stop_wait.h"

namespace marlowen {

std::optional<std::string> RunSupervisor::run() {
  const std::string delay = std::to_string(order_.restart_delay_sec) + "s";
  for (int64_t attempt = 1; !order_.stop_event->is_set() && !aborted(); ++attempt) {
    order_.stat_q->push(AttemptStarted{attempt});
    const std::exception_ptr failure = run_attempt();
    if (!failure || aborted()) break;
    const std::string words = failure_words(failure);
    // Nobody may be there to mend a passing cause at a restart: it gets time to pass.
    // At the first attempt, or once Stop was pressed, the user is there to see to it.
    if (attempt > 1 && is_passing_failure(failure) && !order_.stop_event->is_set()) {
      log_.write("[WARN] 暂时无法开始本次重启：" + words + "，" + delay + " 后重试…");
      wait_restart_delay();
      continue;
    }
    if (is_needs_person_failure(failure)) {
      // Not a crash: the page asked for a person, and nobody is there to answer.
      log_.write("[WARN] " + words + "，无人处理，运行结束：请登录或完成验证后再启动。");
      std::lock_guard lock(mutex_);
      permanent_failure_ = words;
      needs_person_ = true;
      return permanent_failure_;
    }
    order_.stat_q->push(RunFailed{});
    log_.write("[FATAL] 后台崩溃：" + words);
    if (is_permanent_failure(failure)) {
      std::lock_guard lock(mutex_);
      permanent_failure_ = words;
      incurable_ = !is_passing_failure(failure);
      return permanent_failure_;
    }
    if (!order_.autorestart || order_.stop_event->is_set()) return words;
    log_.write("[INFO] " + delay + " 后自动重启…");
    wait_restart_delay();
  }
  return std::nullopt;
}

void RunSupervisor::abort() {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  if (attempt_loop_ != nullptr) attempt_loop_->request_stop();
  changed_.notify_all();
}

std::optional<std::string> RunSupervisor::permanent_failure() {
  std::lock_guard lock(mutex_);
  return permanent_failure_;
}

std::exception_ptr RunSupervisor::run_attempt() {
  EventLoop loop;
  {
    std::lock_guard lock(mutex_);
    attempt_loop_ = &loop;
    if (aborted_) loop.request_stop();
  }
  if (order_.alive) loop.scope().spawn(say_alive());
  std::exception_ptr failure;
  try {
    loop.run(order_.attempt(order_.params, *order_.log_q, *order_.stop_event, *order_.stat_q,
                            order_.log_file, progress_));
  } catch (...) {
    failure = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  attempt_loop_ = nullptr;
  return failure;
}

Task<void> RunSupervisor::say_alive() {
  for (;;) {
    order_.alive();
    co_await sleep_for(order_.alive_period);
  }
}

void RunSupervisor::wait_restart_delay() {
  // Every tab of the failed attempt waits for the new one.
  const std::chrono::seconds delay(order_.restart_delay_sec);
  for (int64_t tab = 1; tab <= order_.params.concurrency; ++tab) {
    order_.stat_q->push(
        tab_activity("p" + std::to_string(tab), TabActivity::Kind::kRestartWait, delay));
  }
  sleep_unless_aborted(delay);
}

void RunSupervisor::sleep_unless_aborted(std::chrono::seconds delay) {
  // Stop is a flag without a signal: look at it every STOP_POLL_PERIOD.
  const auto end = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mutex_);
  while (!aborted_ && !order_.stop_event->is_set() && std::chrono::steady_clock::now() < end) {
    if (order_.alive) order_.alive();  // STOP_POLL_PERIOD is far below any alive_period
    changed_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + STOP_POLL_PERIOD));
  }
}

bool RunSupervisor::ended_incurably() {
  std::lock_guard lock(mutex_);
  return incurable_;
}

bool RunSupervisor::ended_needing_person() {
  std::lock_guard lock(mutex_);
  return needs_person_;
}

bool RunSupervisor::aborted() {
  std::lock_guard lock(mutex_);
  return aborted_;
}

}  // namespace marlowen
