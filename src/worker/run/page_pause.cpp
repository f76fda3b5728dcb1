/*
 * Holds the pause that the tabs of a run share. Each look at a page goes through take, which
 * starts or ends the pause for a person, or hands a refusal to back_off to set the end of a timed
 * wait. Tabs read needs_person and backing_off_until, and report through wait_over once the wait
 * has passed. Each change writes a log line and pushes a PageHold.
 */
#include "worker/run/page_pause.h"

#include <algorithm>

#include "common/event_loop.h"
#include "common/timestamps.h"

namespace marlowen {

namespace {

// "2026-12-19 00:10": the end of a wait as the log gives it.
std::string local_minute(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// The event of `kind` seen on `label`.
PageHold page_hold(PageHold::Kind kind, const std::string& label, std::string reason = {},
                   std::string text = {}) {
  PageHold hold;
  hold.kind = kind;
  hold.label = label;
  hold.reason = std::move(reason);
  hold.text = std::move(text);
  return hold;
}

}  // namespace

std::chrono::seconds backoff_wait(int64_t refusal, int64_t first, int64_t most) {
  const int64_t cap = std::max<int64_t>(0, most);
  int64_t wait = std::clamp<int64_t>(first, 0, cap);
  // With first 30, most 100 and refusal 4, the wait goes 30, 60, 100 and the loop stops at the
  // cap.
  for (int64_t i = 1; i < refusal && wait < cap; ++i) wait = std::min(cap, wait * 2);
  return std::chrono::seconds(wait);
}

std::chrono::seconds until_clock_time(std::time_t now, ClockTime at) {
  std::tm when{};
  localtime_r(&now, &when);
  when.tm_hour = at.hour;
  when.tm_min = at.minute;
  when.tm_sec = 0;
  // localtime_r filled in the flag for `now`; -1 makes mktime work out whether summer time applies
  // at the target time.
  when.tm_isdst = -1;
  std::time_t next = std::mktime(&when);
  // A target equal to `now` counts as past, so the wait runs to the next day.
  if (next <= now) {
    ++when.tm_mday;  // mktime carries it into the next month or year
    when.tm_isdst = -1;
    next = std::mktime(&when);
  }
  return std::chrono::seconds(std::max<std::time_t>(0, next - now));
}

bool is_needs_person_failure(const std::exception_ptr& error) {
  return holds_failure<NeedsPersonFailure>(error);
}

PagePause::PagePause(const RunParams& params, const RunLog& log, StatQueue& stat_q, WallClock now)
    : params_(params), log_(log), stat_q_(stat_q), now_(std::move(now)) {}

bool PagePause::take(const std::string& label, const PageReading& reading, bool pictures) {
  const std::string tag = "[WARN " + label + "] ";
  if (pictures) refusals_ = 0;
  switch (reading.condition) {
    case PageCondition::kNeedsPerson:
      // Later looks at the same wall return false, so the pause is logged and reported once.
      if (needs_person_) return false;
      needs_person_ = true;
      person_text_ = reading.text;
      log_.write(tag + NEEDS_PERSON_REASON + "：“" + reading.text + "”，已暂停提交提示词。");
      stat_q_.push(
          page_hold(PageHold::Kind::kNeedsPerson, label, NEEDS_PERSON_REASON, reading.text));
      return true;
    case PageCondition::kQuota:
    case PageCondition::kSlowDown:
      // Several tabs can meet the same refusal; while a wait runs, the others neither lengthen it
      // nor raise the count.
      if (!pictures && !backing_off_until()) back_off(label, reading);
      break;
    case PageCondition::kNormal:
      break;
  }
  if (needs_person_ && reading.condition != PageCondition::kNeedsPerson) {
    needs_person_ = false;
    person_text_.clear();
    log_.write("[INFO " + label + "] 页面已不再要求登录或验证，继续提交提示词。");
    stat_q_.push(page_hold(PageHold::Kind::kNone, label));
  }
  return false;
}

std::chrono::seconds PagePause::wait_for(PageCondition condition) const {
  if (condition == PageCondition::kQuota) {
    // A resume time that does not parse falls back to the longest backoff.
    if (const auto at = parse_clock_time(params_.quota_resume_at)) {
      return until_clock_time(now_(), *at);
    }
    return std::chrono::seconds(std::max<int64_t>(0, params_.backoff_max));
  }
  return backoff_wait(refusals_, params_.backoff_first, params_.backoff_max);
}

void PagePause::back_off(const std::string& label, const PageReading& reading) {
  // Counted before wait_for, which needs it from 1. Quota refusals count too, so a slow-down right
  // after one already waits twice `backoff_first`, within the cap.
  ++refusals_;
  const bool quota = reading.condition == PageCondition::kQuota;
  const std::chrono::seconds wait = wait_for(reading.condition);
  const std::time_t until = now_() + wait.count();
  // The wait itself runs on the steady clock, so setting the system clock does not stretch or cut
  // it; the wall time is for the log and the event.
  until_ = std::chrono::steady_clock::now() + wait;
  const std::string reason = quota ? QUOTA_REASON : SLOW_DOWN_REASON;
  log_.write("[WARN " + label + "] " + reason + "：“" + reading.text + "”，所有页签暂停 " +
             std::to_string(wait.count()) + " 秒（到 " + local_minute(until) +
             "）后再提交提示词。");
  PageHold hold = page_hold(PageHold::Kind::kBackingOff, label, reason, reading.text);
  hold.quota = quota;
  hold.until = until;
  hold.ends_at = *until_;
  stat_q_.push(std::move(hold));
}

void PagePause::wait_over(const std::string& label) {
  // The first tab to call after the end clears until_, and the others return here, so the line
  // appears once.
  if (!until_ || backing_off_until()) return;
  until_.reset();
  log_.write("[INFO " + label + "] 暂停结束，继续提交提示词。");
  stat_q_.push(page_hold(PageHold::Kind::kNone, label));
}

std::optional<std::chrono::steady_clock::time_point> PagePause::backing_off_until() const {
  // An expired until_ reads as no wait but stays set, which is how wait_over knows there is an end
  // to report.
  if (until_ && *until_ > std::chrono::steady_clock::now()) return until_;
  return std::nullopt;
}

}  // namespace marlowen
