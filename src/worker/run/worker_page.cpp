// The worker's answer to what the chat page says about the run (see page_pause.h): the
// look before each round, the waits for a person and for the back-off, and the rounds
// the page refused.
#include <algorithm>

#include "worker/run/worker.h"
#include "worker/stop_wait.h"

namespace marlowen {

// Returns true after at least one look at the page, once page_pause_ reports neither a needed
// person nor a back-off; false means stop was set. Without resume_ a needed person ends in
// NeedsPersonFailure instead of a wait.
Task<bool> Worker::wait_page_allows(size_t index) {
  const std::string label = tab_label(index);
  bool looked = false;
  for (;;) {
    if (stop_event_.is_set()) co_return false;
    if (page_pause_.needs_person()) {
      if (!resume_)
        throw NeedsPersonFailure(std::string(NEEDS_PERSON_REASON) + "：“" +
                                 page_pause_.person_text() + "”");
      // The first pass looks at once; the wait comes between later looks.
      if (looked) co_await wait_for_person_check(index);
    } else if (const auto until = page_pause_.backing_off_until()) {
      co_await wait_backing_off(index, *until);
      // Goes back to the top because a stop can cut the wait short, and the pause state must be
      // read afresh.
      continue;
    } else if (looked) {
      co_return true;
    }
    if (stop_event_.is_set()) co_return false;
    looked = true;
    const PageReading reading =
        co_await look_at_page(*tasks_, tabs_->pages().at(index), profile_, false, {});
    co_await take_reading(index, reading);
  }
}

Task<void> Worker::wait_for_person_check(size_t index) {
  const std::string label = tab_label(index);
  // A setting of 0 or less becomes 1, so the caller's loop can't spin without a pause.
  const Millis interval = seconds_to_wait(std::max<int64_t>(1, ui_params_.person_check_interval));
  stat_q_.push(tab_activity(label, TabActivity::Kind::kPersonCheck, interval));
  const uint64_t requests = resume_->count();
  const auto end = std::chrono::steady_clock::now() + interval;
  browser::Page& page = *tabs_->pages().at(index);
  // Sleeps in short steps so that a stop, or a resume request that moves the count, ends the wait
  // before the interval does.
  while (!stop_event_.is_set() && resume_->count() == requests &&
         std::chrono::steady_clock::now() < end) {
    co_await page.wait_for_timeout(STOP_POLL_PERIOD);
  }
}

Task<void> Worker::wait_backing_off(size_t index, std::chrono::steady_clock::time_point until) {
  const std::string label = tab_label(index);
  // Rounded up: 1.2 ms left becomes 2 ms, so the wait doesn't end before `until`.
  const auto left = std::chrono::ceil<Millis>(until - std::chrono::steady_clock::now());
  stat_q_.push(tab_activity(label, TabActivity::Kind::kBackingOff, left));
  co_await wait_unless_stopped(*tabs_->pages().at(index), left, stop_event_);
  // A stopped wait hasn't run its length, so the back-off isn't declared over.
  if (!stop_event_.is_set()) page_pause_.wait_over(label);
}

// The result tells whether the page's condition is other than normal, whatever page_pause_.take()
// returned.
Task<bool> Worker::take_reading(size_t index, const PageReading& reading, bool pictures) {
  if (page_pause_.take(tab_label(index), reading, pictures)) {
    // Taken before the throw below, which would otherwise skip it.
    co_await snapshot_tab(index);
    if (!resume_) {
      throw NeedsPersonFailure(std::string(NEEDS_PERSON_REASON) + "：“" + reading.text + "”");
    }
  }
  co_return reading.condition != PageCondition::kNormal;
}

void Worker::refuse_round(int64_t round_no, const std::string& label) {
  ++progress_->rounds_refused;
  log("[ROUND " + std::to_string(round_no) + " " + label + "] 页面未给出结果，本轮不计入轮数。");
}

}  // namespace marlowen
