// Waits between rounds that end early when the user stops the run, and the steps of a
// round that a Stop cuts short.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "common/event_loop.h"
#include "common/sync_queue.h"

namespace marlowen {

namespace browser {
class Page;
}

// How often a wait between rounds, or the restart delay, looks at the stop flag: a Stop
// then takes effect within this time, and looking costs next to nothing.
inline constexpr Millis STOP_POLL_PERIOD{200};

// The longest wait in seconds that any setting can ask for (ten years): far beyond any
// real wait, and small enough that a clock plus it never overflows.
inline constexpr int64_t LONGEST_WAIT_SEC = int64_t{10} * 365 * 24 * 3600;

// Milliseconds of a duration given in whole seconds: negative counts as 0, and more than
// LONGEST_WAIT_SEC counts as LONGEST_WAIT_SEC.
Millis seconds_to_wait(int64_t seconds);

// Waits `duration` on `page`, as Page::wait_for_timeout does, but returns as soon as
// `stop` is set (within STOP_POLL_PERIOD). Throws what Page::wait_for_timeout throws.
Task<void> wait_unless_stopped(browser::Page& page, Millis duration, const StopFlag& stop);

// Runs `task` in `scope` until it ends or `stop` is set, whichever comes first (the flag
// is looked at every STOP_POLL_PERIOD). A task the stop cuts short is cancelled and
// awaited, so nothing of it runs on afterwards. True when the task ended by itself;
// false when the stop cut it short. Rethrows the task's own failure. Cancelled itself,
// it cancels the task too.
Task<bool> run_unless_stopped(TaskScope& scope, Task<void> task, const StopFlag& stop);

// A round that the user stopped before its prompt was submitted.
class StoppedBeforeSubmit : public std::runtime_error {
 public:
  StoppedBeforeSubmit() : std::runtime_error("stopped before the prompt was submitted") {}
};

}  // namespace marlowen
