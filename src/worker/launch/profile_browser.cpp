#include "worker/launch/profile_browser.h"

#include "worker/launch/packaged_browser.h"
#include "worker/launch/profile_prefs.h"
#include "worker/run_failure.h"

namespace marlowen {

std::string browser_start_line() {
  std::error_code ec;
  if (std::filesystem::exists(PROFILE_DIR, ec)) return "[INFO] 启动浏览器…";
  return "[INFO] 启动浏览器（首次可能需要登录一次豆包）…";
}

void check_profile_browser_can_start(const std::filesystem::path& executable) {
  check_profile_free(PROFILE_DIR, check_browser_found(browser_to_start(executable)));
}

Task<std::shared_ptr<browser::Browser>> launch_profile_browser(TaskScope& tasks,
                                                               std::filesystem::path executable) {
  browser::LaunchOptions options;
  options.user_data_dir = PROFILE_DIR;
  options.extra_args = {"--disable-blink-features=AutomationControlled"};
  options.executable = browser_to_start(executable);
  mark_profile_exit_clean(PROFILE_DIR);
  co_return co_await browser::Browser::launch(tasks, options);
}

Task<void> close_quietly(browser::Browser& browser) {
  try {
    co_await browser.close();
  } catch (...) {
    // Already gone, or cancelled again: stop() ends it either way.
  }
}

}  // namespace marlowen
