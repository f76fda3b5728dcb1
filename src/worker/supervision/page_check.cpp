#include "worker/supervision/page_check.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "worker/page/chat_page.h"
#include "worker/page/page_profile.h"
#include "worker/page/page_snapshot.h"
#include "worker/run_failure.h"
#include "worker/stop_wait.h"
#include "worker/supervision/browser_session.h"

namespace marlowen {

namespace {

using SelectorEntry = std::function<std::string(const browser::Selector&)>;

// The first of `selectors` that finds a visible element within `wait_each`, as the
// profile file writes it; empty when none does. Throws as find_first_visible does.
Task<std::string> first_finding(SessionTab& tab, const std::vector<browser::Selector>& selectors,
                                Millis wait_each, const SelectorEntry& entry) {
  const FoundElement found = co_await find_first_visible(*tab.page, selectors, wait_each);
  co_return found.selector != nullptr ? entry(*found.selector) : std::string();
}

// Each check_ logs what it found and returns whether a selector found its element.
Task<bool> check_input(SessionTab& tab, const PageProfile& profile) {
  std::string line;
  bool found_one = false;
  try {
    const std::string found = co_await first_finding(tab, profile.input_selectors,
                                                     INPUT_SELECTOR_WAIT, input_selector_entry);
    // Not a conditional expression: GCC 12 ends the result of a co_await in one too early.
    if (found.empty()) {
      line = co_await why_no_prompt_input(*tab.page, TAB_RESPONSE_WAIT);
    } else {
      line = found + " 找到了可见的元素。";
      found_one = true;
    }
  } catch (const RefusedSelector& e) {
    line = e.what();
  }
  tab.log.write("[CHECK] 输入框：" + line);
  co_return found_one;
}

Task<bool> check_submit(SessionTab& tab, const PageProfile& profile) {
  std::string line;
  bool found_one = false;
  try {
    const std::string found = co_await first_finding(tab, profile.submit_selectors,
                                                     SUBMIT_SELECTOR_WAIT, submit_selector_entry);
    line = found.empty() ? "没有选择器找到可见的按钮，提交时将改按回车。"
                         : found + " 找到了可见的按钮。";
    found_one = !found.empty();
  } catch (const RefusedSelector& e) {
    line = e.what();
  }
  tab.log.write("[CHECK] 提交按钮：" + line);
  co_return found_one;
}

// The check's last line: whether a round could type and submit here, and what to do when
// it could not.
std::string verdict(bool input, bool submit) {
  if (input && submit) return PAGE_FINE_LINE;
  if (input) return "[DONE] 页面可用：找到输入框，没找到发送按钮，提交时将改按回车。";
  return "[WARN] 页面不正常：没找到输入框。请先按“登录”看看是否需要登录；"
         "若页面已改版，请按使用说明换用页面配置。";
}

// The check proper, the counter of picture responses being the session's; sets `said` to
// its verdict.
Task<void> check_page(SessionTab& tab, const PageProfile& profile, const int64_t& pictures,
                      std::string& said) {
  const bool input = co_await check_input(tab, profile);
  const bool submit = co_await check_submit(tab, profile);
  tab.log.write("[CHECK] 页面载入的图片响应：" + std::to_string(pictures) + " 个。");
  const auto snapshot = co_await save_page_snapshot(*tab.page, SNAPSHOT_DIR, tab_label(0));
  tab.log.write(snapshot ? "[INFO " + tab_label(0) + "] 页面快照已保存：" + snapshot->string()
                         : std::string("[CHECK] 页面没有给出快照。"));
  said = verdict(input, submit);
}

}  // namespace

Task<void> check_page_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                              StatQueue& /*stat_q*/, const std::filesystem::path& log_file,
                              std::filesystem::path browser_executable) {
  PageProfile profile;
  try {
    profile = run_page_profile(params.page_profile);
  } catch (const PageProfileError& e) {
    throw PermanentFailure(e.what());
  }
  int64_t pictures = 0;
  const auto count_pictures = [&](const std::string&, std::shared_ptr<browser::Response> resp) {
    if (is_picture_response(*resp, profile.image_url_markers)) ++pictures;
  };
  const SessionJob job = [&](SessionTab& tab) -> Task<void> {
    tab.log.write("[CHECK] 检查页面（不输入、不提交）：" + params.start_url);
    std::string said;
    if (co_await run_unless_stopped(tab.tasks, check_page(tab, profile, pictures, said),
                                    tab.stop)) {
      tab.log.write("[DONE] 页面检查完成。");
      tab.log.write(said);
    } else {
      tab.log.write("[INFO] 页面检查已停止。");
    }
  };
  co_await run_browser_session(params, log_q, stop_event, log_file, std::move(browser_executable),
                               count_pictures, job);
}

}  // namespace marlowen
