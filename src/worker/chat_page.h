// What the worker relies on from the chat page: where its input and submit button are,
// and how it is scrolled while pictures load.
#pragma once

#include <array>
#include <memory>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen {

// The chat input, tried in this order.
inline const std::array<browser::Selector, 4> PROMPT_INPUT_SELECTORS = {
    browser::Selector::css("textarea"),
    browser::Selector::css("textarea[placeholder*=\"输入\"]"),
    browser::Selector::css("textarea[placeholder*=\"发送\"]"),
    browser::Selector::css("[contenteditable=\"true\"]"),
};

// The submit button, tried in this order.
inline const std::array<browser::Selector, 4> SUBMIT_BTN_SELECTORS = {
    browser::Selector::button_with_text("发送"),
    browser::Selector::button_with_text("生成"),
    browser::Selector::css("button[aria-label*=\"发送\"]"),
    browser::Selector::css("button[type=\"submit\"]"),
};

// How long each input selector may take to show a visible element.
inline constexpr Millis INPUT_SELECTOR_WAIT{4000};
// How long each button selector may take to show a visible element.
inline constexpr Millis SUBMIT_SELECTOR_WAIT{1500};
// Pause between typed keys.
inline constexpr Millis TYPING_KEY_DELAY{10};

// Fractions of the page height visited in turn while a round waits, then again.
inline constexpr std::array<double, 7> SCROLL_PATTERN_POS = {0.25, 0.5, 0.75, 1.0, 0.6, 0.35, 0.1};
// Pause after each scroll step.
inline constexpr int SCROLL_EVERY_MS = 1200;

// Page script: scrolls the window to the given fraction of the page height.
inline constexpr const char* SCROLL_TO_FRACTION_SCRIPT = R"((fraction) => {
  const height = Math.max(document.body ? document.body.scrollHeight : 0,
                          document.documentElement.scrollHeight);
  window.scrollTo(0, Math.floor(height * fraction));
})";

// The first visible chat input, or null when no selector yields one in time.
Task<std::shared_ptr<browser::Element>> find_prompt_input(browser::Page& page);

// Clicks the first visible submit button; when none can be clicked, presses Enter.
// False only when the key press itself fails.
Task<bool> click_submit(browser::Page& page);

}  // namespace marlowen
