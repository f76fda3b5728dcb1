#include "worker/supervision/run_supervisor.h"

#include <algorithm>
#include <utility>

#include "worker/failure_words.h"
#include "worker/run_failure.h"
#include "worker/stop_wait.h"

namespace marlowen {

namespace {

// The line that says an attempt failed: a known cause as what it is, anything else as a
// crash of the run.
std::string failure_line(const std::exception_ptr& failure, const std::string& words) {
  return is_known_failure(failure) ? "[FATAL] " + words : "[FATAL] 后台崩溃：" + words;
}

// The line before a restart: the delay, and why it is longer than the one set.
std::string restart_line(int64_t delay_sec, int64_t failures_in_a_row) {
  const std::string delay = std::to_string(delay_sec) + "s";
  if (failures_in_a_row < 2 || delay_sec == 0) return "[INFO] " + delay + " 后自动重启…";
  return "[INFO] " + delay + " 后自动重启（已连续失败 " + std::to_string(failures_in_a_row) +
         " 次，每次多等一倍，最长 " + std::to_string(LONGEST_GROWN_RESTART_DELAY_SEC / 60) +
         " 分钟）…";
}

}  // namespace

int64_t restart_delay_after(int64_t first_sec, int64_t failures_in_a_row) {
  const int64_t longest = std::max(first_sec, LONGEST_GROWN_RESTART_DELAY_SEC);
  int64_t delay = first_sec;
  for (int64_t i = 1; i < failures_in_a_row && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

std::optional<std::string> RunSupervisor::run() {
  int64_t failures_in_a_row = 0;
  for (int64_t attempt = 1; !order_.stop_event->is_set() && !aborted(); ++attempt) {
    order_.stat_q->push(AttemptStarted{attempt});
    const int64_t rounds_before = progress_.rounds_begun;
    const std::exception_ptr failure = run_attempt();
    if (!failure || aborted()) break;
    // An attempt that began rounds got somewhere: its failure is the first of a new row.
    failures_in_a_row = progress_.rounds_begun > rounds_before ? 1 : failures_in_a_row + 1;
    const int64_t delay_sec = restart_delay_after(order_.restart_delay_sec, failures_in_a_row);
    const std::string words = failure_words(failure);
    // Nobody may be there to mend a passing cause at a restart: it gets time to pass.
    // At the first attempt, or once Stop was pressed, the user is there to see to it.
    if (attempt > 1 && is_passing_failure(failure) && !order_.stop_event->is_set()) {
      log_.write("[WARN] 暂时无法开始本次重启：" + words + "，" + std::to_string(delay_sec) +
                 "s 后重试…");
      wait_restart_delay(delay_sec);
      continue;
    }
    order_.stat_q->push(RunFailed{});
    log_.write(failure_line(failure, words));
    if (is_permanent_failure(failure)) {
      std::lock_guard lock(mutex_);
      permanent_failure_ = words;
      incurable_ = !is_passing_failure(failure);
      return permanent_failure_;
    }
    if (!order_.autorestart || order_.stop_event->is_set()) return words;
    log_.write(restart_line(delay_sec, failures_in_a_row));
    wait_restart_delay(delay_sec);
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

void RunSupervisor::wait_restart_delay(int64_t delay_sec) {
  // Every tab of the failed attempt waits for the new one.
  const std::chrono::seconds delay(delay_sec);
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

bool RunSupervisor::aborted() {
  std::lock_guard lock(mutex_);
  return aborted_;
}

}  // namespace marlowen
