// What the worker relies on from the chat page: where its input and submit button are,
// how it is scrolled while pictures load, and which of its responses may be pictures.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/sync_queue.h"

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

// Lower-case markers whose presence anywhere in an address makes it a picture candidate.
// The first five belong to the chat service in use and are this deployment's values:
// the two domain labels of its image CDN, then the host prefixes of its first, second and
// third signed-image servers. (A label of the chat page's own site would make every
// script and style sheet a candidate, so none is used.) The four file extensions after
// them are fixed.
inline constexpr std::array<std::string_view, 9> IMAGE_URL_KEYWORDS = {
    "byteimg",
    "bytetos",
    "p3-flow-imagex-sign",
    "p9-flow-imagex-sign",
    "p26-flow-imagex-sign",
    ".png",
    ".jpg",
    ".jpeg",
    ".webp",
};

// Prefixes of a Content-Type value that announce a picture.
inline constexpr std::array<std::string_view, 1> IMAGE_CONTENT_TYPES = {"image/"};

// True when the lower-cased `url` contains one of IMAGE_URL_KEYWORDS as a plain
// substring. The address is not parsed. Never fails.
bool looks_like_image_url(std::string_view url);

// True when `content_type` begins with one of IMAGE_CONTENT_TYPES, compared case for case
// with nothing trimmed; false for the empty text. Never fails.
bool is_image_content_type(std::string_view content_type);

// True when `resp` may be a picture: its Content-Type announces one, or else its address
// does. Never fails.
bool is_picture_response(const browser::Response& resp);

// The first visible chat input, or null when no selector yields one in time, or the tab
// has closed. Takes INPUT_SELECTOR_WAIT per selector at most (16 s for all four); a
// closed tab answers at once. Never fails: a selector that fails counts as none.
Task<std::shared_ptr<browser::Element>> find_prompt_input(browser::Page& page);

// Why find_prompt_input found no input on `page`, as a round reports it: the tab has
// closed; it runs no script within `response_wait` (a hung tab shows no input however good
// the selectors are); or else the selectors match nothing on the page. Takes
// `response_wait` at most. Never fails.
Task<std::string> why_no_prompt_input(browser::Page& page, Millis response_wait);

// Clicks the first visible submit button; when none can be clicked, presses Enter.
// False only when the key press itself fails. The search takes SUBMIT_SELECTOR_WAIT per
// selector at most (6 s for all four). Each click tried is 4 protocol commands and the key
// press 2, each after a paint wait of up to 2 s and each bounded by
// browser::COMMAND_TIMEOUT: a tab that hangs while they run holds the call that much
// longer. Clicks nothing and presses nothing once `stop` is set: throws
// StoppedBeforeSubmit instead.
Task<bool> click_submit(browser::Page& page, const StopFlag& stop);

}  // namespace marlowen
