#include "worker/chat_page.h"

namespace marlowen {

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

Task<bool> click_submit(browser::Page& page) {
  for (const auto& selector : SUBMIT_BTN_SELECTORS) {
    try {
      auto button = co_await page.wait_for_selector(selector, SUBMIT_SELECTOR_WAIT);
      co_await button->click();
      co_return true;
    } catch (const browser::BrowserError&) {
      // No such button in time, or its click failed: try the next one.
    }
  }
  try {
    co_await page.keyboard_press("Enter");
    co_return true;
  } catch (const browser::BrowserError&) {
    co_return false;
  }
}

}  // namespace marlowen
