#include "worker/chat_page.h"

#include <algorithm>
#include <string>

#include "worker/stop_wait.h"

namespace marlowen {
namespace {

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
  return (type != headers.end() && is_image_content_type(type->second)) ||
         looks_like_image_url(resp.url());
}

Task<std::shared_ptr<browser::Element>> find_prompt_input(browser::Page& page) {
  for (const auto& selector : PROMPT_INPUT_SELECTORS) {
    try {
      co_return co_await page.wait_for_selector(selector, INPUT_SELECTOR_WAIT);
    } catch (const browser::BrowserError&) {
      // Not there in time, or the page refused the query: try the next one.
    }
  }
  co_return nullptr;
}

Task<bool> click_submit(browser::Page& page, const StopFlag& stop) {
  const auto refuse_once_stopped = [&stop] {
    if (stop.is_set()) throw StoppedBeforeSubmit();
  };
  for (const auto& selector : SUBMIT_BTN_SELECTORS) {
    try {
      auto button = co_await page.wait_for_selector(selector, SUBMIT_SELECTOR_WAIT);
      refuse_once_stopped();
      co_await button->click();
      co_return true;
    } catch (const browser::BrowserError&) {
      // No such button in time, or its click failed: try the next one.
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

}  // namespace marlowen
