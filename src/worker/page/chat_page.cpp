#include "worker/page/chat_page.h"

#include <algorithm>
#include <string>

#include "common/text.h"
#include "worker/stop_wait.h"

namespace marlowen {
namespace {

constexpr const char* CLOSED_TAB_TEXT = "页签已关闭或已崩溃，未能输入提示词。";

}  // namespace

const PageProfile& builtin_page_profile() {
  static const PageProfile BUILTIN{
      {PROMPT_INPUT_SELECTORS.begin(), PROMPT_INPUT_SELECTORS.end()},
      {SUBMIT_BTN_SELECTORS.begin(), SUBMIT_BTN_SELECTORS.end()},
      {IMAGE_URL_SERVICE_MARKERS.begin(), IMAGE_URL_SERVICE_MARKERS.end()},
      {},
      {},
      builtin_page_signals()};
  return BUILTIN;
}

bool looks_like_image_url(std::string_view url, const std::vector<std::string>& service_markers) {
  const std::string lowered = ascii_lower(url);
  const auto found = [&](std::string_view marker) {
    return lowered.find(marker) != std::string::npos;
  };
  return std::any_of(service_markers.begin(), service_markers.end(), found) ||
         std::any_of(IMAGE_URL_EXTENSIONS.begin(), IMAGE_URL_EXTENSIONS.end(), found);
}

bool is_image_content_type(std::string_view content_type) {
  return std::any_of(IMAGE_CONTENT_TYPES.begin(), IMAGE_CONTENT_TYPES.end(),
                     [&](std::string_view prefix) { return content_type.starts_with(prefix); });
}

bool is_picture_response(const browser::Response& resp,
                         const std::vector<std::string>& service_markers) {
  const auto& headers = resp.headers();
  const auto type = headers.find("content-type");
  return (type != headers.end() && is_image_content_type(type->second)) ||
         looks_like_image_url(resp.url(), service_markers);
}

std::string invalid_selector_text(const browser::Selector& selector, const std::string& error) {
  return "页面不接受选择器 " + selector.value + "：" + error;
}

namespace {

// The visible element that `selector` finds within `wait`; null when none shows in time or
// the search fails. Throws RefusedSelector when the page refuses it: a refused selector stays
// refused, and the profile needs mending.
Task<std::shared_ptr<browser::Element>> visible_or_none(browser::Page& page,
                                                        const browser::Selector& selector,
                                                        Millis wait) {
  std::shared_ptr<browser::Element> found;
  std::string refused;
  try {
    found = co_await page.wait_for_selector(selector, wait);
  } catch (const browser::BrowserError& e) {
    if (e.kind() == browser::ErrorKind::kSelector) refused = e.what();
    // Any other failure: not there in time.
  }
  if (!refused.empty()) throw RefusedSelector(invalid_selector_text(selector, refused));
  co_return found;
}

}  // namespace

Task<FoundElement> find_first_visible(browser::Page& page,
                                      const std::vector<browser::Selector>& selectors,
                                      Millis wait_each) {
  for (const auto& selector : selectors) {
    if (page.is_closed()) break;
    if (auto element = co_await visible_or_none(page, selector, wait_each)) {
      co_return FoundElement{std::move(element), &selector};
    }
  }
  co_return FoundElement{};
}

Task<std::shared_ptr<browser::Element>> find_prompt_input(
    browser::Page& page, const std::vector<browser::Selector>& selectors) {
  co_return (co_await find_first_visible(page, selectors, INPUT_SELECTOR_WAIT)).element;
}

Task<std::string> why_no_prompt_input(browser::Page& page, Millis response_wait) {
  if (page.is_closed()) co_return CLOSED_TAB_TEXT;
  const bool responds = co_await page.responds_within(response_wait);
  // The tab may have closed while it was asked: a closed tab does not respond either.
  if (page.is_closed()) co_return CLOSED_TAB_TEXT;
  if (!responds) co_return "页签无响应，未能输入提示词。";
  co_return "找不到提示词输入框，请调整选择器。";
}

Task<bool> click_submit(browser::Page& page, const std::vector<browser::Selector>& selectors,
                        const StopFlag& stop) {
  const auto refuse_once_stopped = [&stop] {
    if (stop.is_set()) throw StoppedBeforeSubmit();
  };
  for (const auto& selector : selectors) {
    auto button = co_await visible_or_none(page, selector, SUBMIT_SELECTOR_WAIT);
    if (!button) continue;
    refuse_once_stopped();
    try {
      co_await button->click();
      co_return true;
    } catch (const browser::BrowserError&) {
      // Its click failed: try the next one.
    }
  }
  refuse_once_stopped();
  try {
    co_await page.keyboard_press("Enter");
    co_return true;
  } catch (const browser::BrowserError&) {
    co_return false;
  }
}

Task<PageReading> look_at_page(TaskScope& scope, std::shared_ptr<browser::Page> page,
                               const PageProfile& profile, bool with_answer, std::string prompt) {
  std::vector<std::string> input_css;
  for (const browser::Selector& selector : profile.input_selectors) {
    if (selector.kind == browser::Selector::Kind::kCss) input_css.push_back(selector.value);
  }
  auto texts = std::make_shared<PageTexts>();
  auto gather = [](std::shared_ptr<browser::Page> page, std::vector<std::string> input_css,
                   bool with_answer, std::shared_ptr<PageTexts> texts) -> Task<void> {
    *texts = co_await page_texts(*page, input_css, with_answer);
  };
  TaskHandle look = scope.spawn(gather(page, std::move(input_css), with_answer, texts));
  if (!co_await look.wait_for(PAGE_LOOK_BOUND)) {
    look.cancel();
    co_await look.wait();
    co_return PageReading{};
  }
  if (look.error()) {
    if (is_cancellation(look.error())) std::rethrow_exception(look.error());
    co_return PageReading{};  // a closed or busy tab: the round's own checks say why
  }
  co_return read_page_texts(*texts, profile.page_signals, prompt);
}

}  // namespace marlowen
