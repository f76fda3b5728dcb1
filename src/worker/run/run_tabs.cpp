#include "worker/run/run_tabs.h"

#include <algorithm>

#include "common/text.h"
#include "worker/run_failure.h"
#include "worker/stop_wait.h"

namespace marlowen {

std::string tab_label(size_t index) {
  return "p" + std::to_string(index + 1);
}

RunTabs::RunTabs(browser::Browser& browser, TaskScope& tasks, StopFlag& stop, const RunLog& log,
                 std::string start_url, ResponseSink sink, SinkFrom sink_from)
    : browser_(browser),
      tasks_(tasks),
      stop_(stop),
      log_(log),
      start_url_(std::move(start_url)),
      sink_(std::move(sink)),
      sink_from_(sink_from) {}

Task<std::string> RunTabs::open_next() {
  std::string label = tab_label(pages_.size());
  pages_.push_back(co_await open(label, nullptr));
  co_return label;
}

Task<std::shared_ptr<browser::Page>> RunTabs::recover(size_t index) {
  std::shared_ptr<browser::Page> page = pages_.at(index);
  if (co_await page->responds_within(TAB_RESPONSE_WAIT) || stop_.is_set()) co_return page;
  const std::string label = tab_label(index);
  log_.write("[WARN " + label + "] 页签已崩溃或无响应，重新打开页签…");
  pages_[index] = co_await open(label, std::move(page));
  log_.write("[INFO " + label + "] 页签已重新打开。");
  co_return pages_[index];
}

bool RunTabs::all_closed() const {
  return !pages_.empty() &&
         std::all_of(pages_.begin(), pages_.end(), [](const auto& p) { return p->is_closed(); });
}

Task<std::shared_ptr<browser::Page>> RunTabs::open(const std::string& label,
                                                   std::shared_ptr<browser::Page> replaced) {
  // Not a conditional expression: GCC 12 ends the result of a co_await in one too early.
  std::shared_ptr<browser::Page> page;
  if (replaced) {
    page = co_await browser_.replace_page(std::move(replaced));
  } else {
    page = co_await browser_.new_page();
  }
  page->on_dialog([this, label](const std::string& type, const std::string& message) {
    // The text is the page's: on one line and cut, so that it cannot pass for the program's.
    log_.write("[WARN " + label + "] 页面弹出对话框（" + one_line_excerpt(type, LOGGED_TEXT_CHARS) +
               "）：" + one_line_excerpt(message, LOGGED_TEXT_CHARS) + "，已自动关闭。");
  });
  const auto send_responses_to_sink = [this, &page, &label] {
    if (!sink_) return;
    page->on_response(
        [this, label](std::shared_ptr<browser::Response> resp) { sink_(label, std::move(resp)); });
  };
  if (sink_from_ == SinkFrom::kFirstLoad) send_responses_to_sink();
  std::exception_ptr unopened;
  try {
    co_await page->goto_url(start_url_);
  } catch (...) {
    unopened = std::current_exception();
  }
  // Said as the page's failure: why the browser could not open it.
  if (unopened) std::rethrow_exception(chat_page_failure(unopened));
  try {
    // A Stop ends the wait too: the tab is not used for another round then.
    co_await run_unless_stopped(tasks_, page->wait_for_network_idle(NETWORK_IDLE_TIMEOUT), stop_);
  } catch (const browser::BrowserError&) {
    // A page that never goes quiet is used all the same.
  }
  if (sink_from_ == SinkFrom::kLoadedPage) send_responses_to_sink();
  co_return page;
}

}  // namespace marlowen
