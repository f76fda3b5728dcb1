/*
 * Finds and works the controls of a chat page by walking fixed selector lists, and judges from a
 * response's type or address whether it may be a picture. The page coroutines take a BrowserError
 * as the cue to move on to the next selector, so a missing control ends as null or as a fallback
 * key press. When the input search gives null, why_no_prompt_input asks the page itself to find
 * the reason to report.
 */
#include "worker/chat_page.h"

#include <algorithm>
#include <string>

#include "worker/stop_wait.h"

namespace marlowen {
namespace {

constexpr const char* CLOSED_TAB_TEXT = "页签已关闭或已崩溃，未能输入提示词。";

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters in an address
// pass through untouched.
char to_lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool looks_like_image_url(std::string_view url) {
  std::string lowered(url);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), to_lower_ascii);
  return std::any_of(
      IMAGE_URL_KEYWORDS.begin(), IMAGE_URL_KEYWORDS.end(),
      [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

bool is_image_content_type(std::string_view content_type) {
  return std::any_of(IMAGE_CONTENT_TYPES.begin(), IMAGE_CONTENT_TYPES.end(),
                     [&](std::string_view prefix) { return content_type.starts_with(prefix); });
}

bool is_picture_response(const browser::Response& resp) {
  const auto& headers = resp.headers();
  const auto type = headers.find("content-type");
  // Either test is enough: a response typed "text/html" still counts if its address contains
  // ".png".
  return (type != headers.end() && is_image_content_type(type->second)) ||
         looks_like_image_url(resp.url());
}

Task<std::shared_ptr<browser::Element>> find_prompt_input(browser::Page& page) {
  for (const auto& selector : PROMPT_INPUT_SELECTORS) {
    // Checked before each selector, so a tab that closes midway does not cost a further wait for
    // every selector left.
    if (page.is_closed()) break;
    try {
      co_return co_await page.wait_for_selector(selector, INPUT_SELECTOR_WAIT);
    } catch (const browser::BrowserError&) {
      // Not there in time, or the page refused the query: try the next one.
    }
  }
  co_return nullptr;
}

Task<std::string> why_no_prompt_input(browser::Page& page, Millis response_wait) {
  if (page.is_closed()) co_return CLOSED_TAB_TEXT;
  const bool responds = co_await page.responds_within(response_wait);
  // The tab may have closed while it was asked: a closed tab does not respond either.
  if (page.is_closed()) co_return CLOSED_TAB_TEXT;
  if (!responds) co_return "页签无响应，未能输入提示词。";
  co_return "找不到提示词输入框，请调整选择器。";
}

Task<bool> click_submit(browser::Page& page, const StopFlag& stop) {
  const auto refuse_once_stopped = [&stop] {
    if (stop.is_set()) throw StoppedBeforeSubmit();
  };
  for (const auto& selector : SUBMIT_BTN_SELECTORS) {
    try {
      auto button = co_await page.wait_for_selector(selector, SUBMIT_SELECTOR_WAIT);
      // The wait above can last 1.5 s and the stop may come during it, so the flag is read right
      // before the click. StoppedBeforeSubmit must not derive from BrowserError, or the catch
      // below would swallow it.
      refuse_once_stopped();
      co_await button->click();
      co_return true;
    } catch (const browser::BrowserError&) {
      // No such button in time, or its click failed: try the next one.
    }
  }
  // Needed again here: if every wait failed, the check inside the loop never ran.
  refuse_once_stopped();
  try {
    co_await page.keyboard_press("Enter");
    co_return true;
  } catch (const browser::BrowserError&) {
    co_return false;
  }
}

}  // namespace marlowen
