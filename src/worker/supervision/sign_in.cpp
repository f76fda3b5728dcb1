#include "worker/supervision/sign_in.h"

#include "worker/stop_wait.h"
#include "worker/supervision/browser_session.h"

namespace marlowen {

namespace {

Task<void> wait_for_sign_in(SessionTab& tab) {
  tab.log.write(SIGN_IN_LINE);
  while (!tab.stop.is_set() && tab.browser.is_connected()) co_await sleep_for(STOP_POLL_PERIOD);
}

}  // namespace

Task<void> sign_in_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                           StatQueue& /*stat_q*/, const std::filesystem::path& log_file,
                           std::filesystem::path browser_executable) {
  co_await run_browser_session(params, log_q, stop_event, log_file, std::move(browser_executable),
                               {}, wait_for_sign_in);
}

}  // namespace marlowen
