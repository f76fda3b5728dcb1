#include "worker/stop_wait.h"

#include <algorithm>
#include <chrono>

#include "browser/browser.h"

namespace marlowen {

Task<void> wait_unless_stopped(browser::Page& page, Millis duration, const StopFlag& stop) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0) || stop.is_set()) co_return;
    co_await page.wait_for_timeout(std::min(left, STOP_POLL_PERIOD));
  }
}

}  // namespace marlowen
