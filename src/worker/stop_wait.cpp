/*
 * Both coroutines poll the stop flag rather than being woken by it: one cuts a plain wait into
 * slices, the other watches a spawned task.
 */
#include "worker/stop_wait.h"

#include <algorithm>
#include <chrono>

#include "browser/browser.h"

namespace marlowen {

Millis seconds_to_wait(int64_t seconds) {
  // Clamping comes before the multiplication so that the product cannot overflow: -5 gives 0 ms, 3
  // gives 3000 ms.
  return Millis(std::clamp<int64_t>(seconds, 0, LONGEST_WAIT_SEC) * 1000);
}

Task<void> wait_unless_stopped(browser::Page& page, Millis duration, const StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0) || stop.is_set()) co_return;
    // A wait of 450 ms sleeps about 200, 200 and 50 ms, checking the flag before each slice.
    co_await page.wait_for_timeout(std::min(left, STOP_POLL_PERIOD));
  }
}

Task<bool> run_unless_stopped(TaskScope& scope, Task<void> task, const StopFlag& stop) {
  TaskHandle handle = scope.spawn(std::move(task));
  bool stopped = false;
  try {
    while (!co_await handle.wait_for(STOP_POLL_PERIOD)) {
      if (stop.is_set()) {
        stopped = true;
        break;
      }
    }
  } catch (...) {
    handle.cancel();
    throw;
  }
  if (stopped) {
    handle.cancel();
    // The task may hold references to the caller's locals, so it must have ended before this
    // returns.
    co_await handle.wait();
  }
  // A task that finished just as the stop came counts as finished.
  const std::exception_ptr error = handle.error();
  if (stopped && is_cancellation(error)) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace marlowen
