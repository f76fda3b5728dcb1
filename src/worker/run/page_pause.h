// What the run does when the chat page wants a person or wants it to slow down: one
// pause for every tab of the run, since the page speaks for the account they share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/status_events.h"
#include "worker/page/page_signals.h"
#include "worker/run_failure.h"
#include "worker/run_log.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The reasons the log, the window and the status file give.
inline constexpr const char* NEEDS_PERSON_REASON = "页面要求登录或验证";
inline constexpr const char* SLOW_DOWN_REASON = "页面提示请求过于频繁";
inline constexpr const char* QUOTA_REASON = "页面提示次数已用完";

// The wait after the `refusal`-th refusal in a row (from 1): `first`, doubled at each
// further refusal, never beyond `most` (which wins when it is the smaller); whole
// seconds, negative ones as 0. Never fails.
std::chrono::seconds backoff_wait(int64_t refusal, int64_t first, int64_t most);
// The time from `now` until the next `at` of the local clock: today's when it is still
// ahead, else tomorrow's (a day of a clock change is as long as it is). Never fails.
std::chrono::seconds until_clock_time(std::time_t now, ClockTime at);

// The run ended because its page wants a person and nobody can be waited for (the
// headless runner): no restart mends it. what() is the reason with the page's text.
class NeedsPersonFailure : public PermanentFailure {
 public:
  explicit NeedsPersonFailure(const std::string& text) : PermanentFailure(text) {}
};
// True when `error` holds a NeedsPersonFailure.
bool is_needs_person_failure(const std::exception_ptr& error);

// The 继续 of the window: each press asks the tabs that wait for a person to look at
// their page at once. Any thread may press; the run reads.
class ResumeRequests {
 public:
  void request() { count_.fetch_add(1); }
  uint64_t count() const { return count_.load(); }

 private:
  std::atomic<uint64_t> count_{0};
};

// The run's pause: the state the tabs' looks at their pages put it in, with the log line
// and the status event of each change. Used on the run's event loop only; the log and
// the queue are the run's and outlive it.
class PagePause {
 public:
  using WallClock = std::function<std::time_t()>;
  PagePause(
      const RunParams& params, const RunLog& log, StatQueue& stat_q,
      WallClock now = [] { return std::time(nullptr); });

  // A look at the page of the tab `label` found `reading`; `pictures` when the round it
  // ends brought pictures (a round that got pictures was no refusal, and ends the series
  // of refusals). Logs and reports what changed: a page that wants a person, a wait that
  // begins (a refusal while a wait goes on is the same refusal, and changes nothing), a
  // page that no longer wants a person. True when the reading began a pause for a person.
  bool take(const std::string& label, const PageReading& reading, bool pictures = false);
  // True while no prompt may be typed until a person has seen to the page.
  bool needs_person() const { return needs_person_; }
  // The text that the page's wall showed; empty when none.
  const std::string& person_text() const { return person_text_; }
  // The end of the wait under way; nothing when none is under way any more.
  std::optional<std::chrono::steady_clock::time_point> backing_off_until() const;
  // The tab `label` has waited out the wait: says once that the tabs go on.
  void wait_over(const std::string& label);

 private:
  // Begins a wait of `wait` for `reading` (quota or slow down) seen on `label`.
  void back_off(const std::string& label, const PageReading& reading);
  std::chrono::seconds wait_for(PageCondition condition) const;

  const RunParams& params_;
  const RunLog& log_;
  StatQueue& stat_q_;
  WallClock now_;
  bool needs_person_ = false;
  std::string person_text_;
  int64_t refusals_ = 0;  // in a row, since the last round with pictures
  std::optional<std::chrono::steady_clock::time_point> until_;
};

}  // namespace marlowen
