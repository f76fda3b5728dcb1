// The run thread's supervision of its attempts, with stand-in attempts and no window.
#include "panel/run_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "worker/run_failure.h"
#include "worker/stop_wait.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// Only catches a hang: every run here ends after a few attempts without delay.
constexpr std::chrono::seconds HANG_BOUND{10};
constexpr const char* PASSING_REASON = "无法创建输出目录 /media/usb/outputs：不存在（gone）";

// What a stand-in attempt does.
enum class Outcome {
  fails,               // an ordinary failure
  passing,             // the output folder is gone for a while
  passing_after_stop,  // the same, with Stop pressed during the attempt
  ends,                // the run ends by itself
};

Task<void> act(Outcome outcome, StopFlag& stop) {
  co_await sleep_for(Millis(0));
  if (outcome == Outcome::fails) throw std::runtime_error("boom");
  if (outcome == Outcome::passing_after_stop) stop.set();
  if (outcome != Outcome::ends) throw PassingFailure(PASSING_REASON);
}

// What a run showed once it had ended.
struct RunRecord {
  int attempts = 0;
  std::vector<std::string> lines;
  int restart_waits = 0;  // a tab's restart_wait events
  std::optional<std::string> permanent_failure;
};

// Runs attempts doing `outcomes` in turn (those beyond them end the run) with restarts
// on, no restart delay and two tabs, and records what the run showed.
RunRecord run(const std::vector<Outcome>& outcomes) {
  auto started = std::make_shared<std::atomic<size_t>>(0);
  RunOrder order;
  order.params.concurrency = 2;
  order.autorestart = true;
  order.restart_delay_sec = 0;
  order.log_file =
      fs::temp_directory_path() / ("marlowen_run_thread_" + std::to_string(::getpid()) + ".log");
  order.attempt = [outcomes, started](const RunParams&, LogQueue&, StopFlag& stop, StatQueue&,
                                      const fs::path&, RunProgress&) {
    const size_t n = (*started)++;
    return act(n < outcomes.size() ? outcomes[n] : Outcome::ends, stop);
  };
  order.log_q = std::make_shared<LogQueue>();
  order.stat_q = std::make_shared<StatQueue>();
  order.stop_event = std::make_shared<StopFlag>();
  const auto thread = RunThread::create(order);
  thread->start();
  EXPECT_TRUE(thread->wait_finished(HANG_BOUND));
  fs::remove(order.log_file);

  RunRecord record;
  record.attempts = static_cast<int>(started->load());
  while (auto line = order.log_q->try_pop()) record.lines.push_back(*line);
  std::vector<int64_t> announced;
  while (auto event = order.stat_q->try_pop()) {
    const auto* activity = std::get_if<TabActivity>(&*event);
    record.restart_waits += activity && activity->kind == TabActivity::Kind::kRestartWait;
    if (const auto* announcement = std::get_if<AttemptStarted>(&*event)) {
      announced.push_back(announcement->attempt);
    }
  }
  // Each attempt is announced before it starts, numbered from 1.
  std::vector<int64_t> every_attempt(record.attempts);
  std::iota(every_attempt.begin(), every_attempt.end(), 1);
  EXPECT_EQ(announced, every_attempt);
  record.permanent_failure = thread->permanent_failure();
  return record;
}

// A cause that may pass (an output folder on a drive that is coming back) does not end a
// run at an automatic restart, where nobody may be there: the restart is tried again
// after the delay, with the tabs shown waiting, until it passes. At the first attempt, or
// once Stop was pressed, the user is there: it ends the run as permanent.
TEST(RunThreadTest, APassingFailureEndsARunOnlyWhenTheUserIsThere) {
  // A known cause is said as what it is, not as a crash.
  const std::string crash = std::string("[FATAL] ") + PASSING_REASON;
  const std::string retry =
      std::string("[WARN] 暂时无法开始本次重启：") + PASSING_REASON + "，0s 后重试…";
  const std::string restart = "[INFO] 0s 后自动重启…";
  const struct {
    const char* what;
    std::vector<Outcome> outcomes;
    RunRecord ended;
  } cases[] = {
      {"passing at restarts, then gone",
       {Outcome::fails, Outcome::passing, Outcome::passing, Outcome::ends},
       {4, {"[FATAL] 后台崩溃：boom", restart, retry, retry}, 3 * 2, std::nullopt}},
      {"passing at the first attempt", {Outcome::passing}, {1, {crash}, 0, PASSING_REASON}},
      {"passing at a restart with Stop pressed",
       {Outcome::fails, Outcome::passing_after_stop},
       {2, {"[FATAL] 后台崩溃：boom", restart, crash}, 2, PASSING_REASON}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunRecord ended = run(c.outcomes);
    EXPECT_EQ(ended.attempts, c.ended.attempts);
    EXPECT_EQ(ended.lines, c.ended.lines);
    EXPECT_EQ(ended.restart_waits, c.ended.restart_waits);
    EXPECT_EQ(ended.permanent_failure, c.ended.permanent_failure);
  }
}

TEST(RunThreadTest, TheRestartDelayDoublesUpToTenMinutes) {
  const struct {
    int64_t first;
    int64_t failures;
    int64_t delay;
  } cases[] = {{10, 1, 10},  {10, 2, 20},
               {10, 3, 40},  {10, 6, 320},
               {10, 7, 600}, {10, 1000, 600},
               {0, 5, 0},    {900, 3, 900},
               {1, 11, 600}, {LONGEST_WAIT_SEC, 2, LONGEST_WAIT_SEC}};
  for (const auto& c : cases) {
    EXPECT_EQ(restart_delay_after(c.first, c.failures), c.delay) << c.first << " " << c.failures;
  }
}

// Attempts that fail one after another without beginning a round wait longer each time,
// and the line says why; an attempt that began a round starts the count again.
TEST(RunThreadTest, FailuresInARowWaitLongerUntilAnAttemptBeginsARound) {
  auto started = std::make_shared<std::atomic<int>>(0);
  RunOrder order;
  order.autorestart = true;
  order.restart_delay_sec = 1;
  order.log_file =
      fs::temp_directory_path() / ("marlowen_run_thread_" + std::to_string(::getpid()) + ".log");
  order.attempt = [started](const RunParams&, LogQueue&, StopFlag&, StatQueue&, const fs::path&,
                            RunProgress& progress) -> Task<void> {
    co_await sleep_for(Millis(0));
    if (++*started == 3) ++progress.rounds_begun;  // the third got as far as a round
    throw std::runtime_error("boom");
  };
  order.log_q = std::make_shared<LogQueue>();
  order.stat_q = std::make_shared<StatQueue>();
  order.stop_event = std::make_shared<StopFlag>();
  const auto thread = RunThread::create(order);
  thread->start();
  std::vector<std::string> restarts;
  const auto deadline = std::chrono::steady_clock::now() + HANG_BOUND;
  while (restarts.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (auto line = order.log_q->try_pop(); line && line->find("自动重启") != std::string::npos) {
      restarts.push_back(*line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread->abort();  // cuts the third wait short
  EXPECT_TRUE(thread->wait_finished(HANG_BOUND));
  fs::remove(order.log_file);
  EXPECT_EQ(restarts, (std::vector<std::string>{
                          "[INFO] 1s 后自动重启…",
                          "[INFO] 2s 后自动重启（已连续失败 2 次，每次多等一倍，最长 10 分钟）…",
                          "[INFO] 1s 后自动重启…"}));
}

}  // namespace
}  // namespace marlowen
