// What the worker relies on from the chat page: where its input and submit button are,
// how it is scrolled while pictures load, and which of its responses may be pictures. The
// selectors and the service's address markers are built in; a page profile (see
// page_profile.h) may replace them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/sync_queue.h"
#include "worker/page/page_signals.h"

namespace marlowen {

// The built-in chat input selectors, tried in this order.
inline const std::array<browser::Selector, 4> PROMPT_INPUT_SELECTORS = {
    browser::Selector::css("textarea"),
    browser::Selector::css("textarea[placeholder*=\"输入\"]"),
    browser::Selector::css("textarea[placeholder*=\"发送\"]"),
    browser::Selector::css("[contenteditable=\"true\"]"),
};

// The built-in submit button selectors, tried in this order.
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

// Fractions of the page height visited in turn while a round waits, once every part of the
// page that grew since the submit has been in view (see RoundScroll), then again.
inline constexpr std::array<double, 7> SCROLL_PATTERN_POS = {0.25, 0.5, 0.75, 1.0, 0.6, 0.35, 0.1};
// Pause after each scroll step.
inline constexpr int SCROLL_EVERY_MS = 1200;

// Page script: the page's height and the window's, as [height, view] in CSS pixels.
inline constexpr const char* PAGE_EXTENT_SCRIPT = R"(() => [
  Math.max(document.body ? document.body.scrollHeight : 0, document.documentElement.scrollHeight),
  window.innerHeight])";
// Page script: scrolls the window to the given offset from the top.
inline constexpr const char* SCROLL_TO_OFFSET_SCRIPT = R"((y) => { window.scrollTo(0, y); })";

// Lower-case markers whose presence anywhere in an address makes it a picture candidate.
// These belong to the chat service in use and are this deployment's values: the two
// domain labels of its image CDN, then the host prefixes of its first, second and third
// signed-image servers. (A label of the chat page's own site would make every script and
// style sheet a candidate, so none is used.) A page profile may replace them.
inline constexpr std::array<std::string_view, 5> IMAGE_URL_SERVICE_MARKERS = {
    "byteimg", "bytetos", "p3-flow-imagex-sign", "p9-flow-imagex-sign", "p26-flow-imagex-sign",
};
// The file extensions that mark a picture address whatever the service; fixed.
inline constexpr std::array<std::string_view, 4> IMAGE_URL_EXTENSIONS = {".png", ".jpg", ".jpeg",
                                                                         ".webp"};

// What the program knows of the chat page: where the input is, where the submit button,
// which addresses are the service's pictures, how its pictures are opened for their
// larger copies, and how the page says that it wants a person or wants the run to slow
// down. Read only after it is made.
struct PageProfile {
  std::vector<browser::Selector> input_selectors;   // tried in this order
  std::vector<browser::Selector> submit_selectors;  // tried in this order
  std::vector<std::string> image_url_markers;       // lower case; the extensions come on top
  // Pictures inside what these find are opened even when shown at their natural size;
  // none built in (a picture shown smaller than its natural size is opened anyway).
  std::vector<browser::Selector> picture_open_selectors;
  // The buttons that close a picture's viewer, tried in this order; none built in
  // (Escape closes it).
  std::vector<browser::Selector> viewer_close_selectors;
  std::vector<PageSignalRule> page_signals;  // see page_signals.h
};

// The built-in profile: the selectors and markers above, no picture or viewer selectors,
// and builtin_page_signals().
const PageProfile& builtin_page_profile();

// Prefixes of a Content-Type value that announce a picture.
inline constexpr std::array<std::string_view, 1> IMAGE_CONTENT_TYPES = {"image/"};

// True when the lower-cased `url` contains one of `service_markers` or of
// IMAGE_URL_EXTENSIONS as a plain substring. The address is not parsed. Never fails.
bool looks_like_image_url(std::string_view url, const std::vector<std::string>& service_markers);

// True when `content_type` begins with one of IMAGE_CONTENT_TYPES, compared case for case
// with nothing trimmed; false for the empty text. Never fails.
bool is_image_content_type(std::string_view content_type);

// True when `resp` may be a picture: its Content-Type announces one, or else its address
// does (see looks_like_image_url). Never fails.
bool is_picture_response(const browser::Response& resp,
                         const std::vector<std::string>& service_markers);

// A selector that the page refuses: what() is invalid_selector_text. Looking again cannot
// help; the page profile needs mending.
class RefusedSelector : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An element that a list of selectors found, with the one that found it.
struct FoundElement {
  std::shared_ptr<browser::Element> element;    // null: none found
  const browser::Selector* selector = nullptr;  // within the list searched; null with none
};

// The first visible element that `selectors` find, in their order, giving each `wait_each`
// at most; none when no selector yields one in time, or the tab has closed (a closed tab
// answers at once). Throws RefusedSelector when the page refuses one; any other failure
// of a selector counts as no element.
Task<FoundElement> find_first_visible(browser::Page& page,
                                      const std::vector<browser::Selector>& selectors,
                                      Millis wait_each);

// The first visible chat input that `selectors` find, in their order, or null when none
// yields one in time, or the tab has closed. Takes INPUT_SELECTOR_WAIT per selector at
// most (16 s for the four built-in ones); a closed tab answers at once. Throws
// RefusedSelector when the page refuses one; any other failure of a selector counts as
// no element.
Task<std::shared_ptr<browser::Element>> find_prompt_input(
    browser::Page& page, const std::vector<browser::Selector>& selectors);

// Why find_prompt_input found no input on `page`, as a round reports it: the tab has
// closed; it runs no script within `response_wait` (a hung tab shows no input however good
// the selectors are); or else the selectors match nothing on the page. Takes
// `response_wait` at most. Never fails.
Task<std::string> why_no_prompt_input(browser::Page& page, Millis response_wait);

// Clicks the first visible submit button that `selectors` find, in their order; when none
// can be clicked, presses Enter. False only when the key press itself fails. Throws
// RefusedSelector when the page refuses one. The search takes SUBMIT_SELECTOR_WAIT per selector at
// most (6 s for the four built-in ones). Each click tried is 4 protocol commands and the key press
// 2, each after a paint wait of up to 2 s and each bounded by browser::COMMAND_TIMEOUT: a tab that
// hangs while they run holds the call that much longer. Clicks nothing and presses nothing once
// `stop` is set: throws StoppedBeforeSubmit instead.
Task<bool> click_submit(browser::Page& page, const std::vector<browser::Selector>& selectors,
                        const StopFlag& stop);

// What the page of `page` says about the run (see page_signals.h), by the rules of
// `profile`: its covers and address, and with `with_answer` the text it added since
// watch_page_answer, `prompt` left out. A tab that gives nothing within PAGE_LOOK_BOUND, a
// closed one included, reads as normal. Runs the look in `scope`. Fails only when
// cancelled.
Task<PageReading> look_at_page(TaskScope& scope, std::shared_ptr<browser::Page> page,
                               const PageProfile& profile, bool with_answer, std::string prompt);

// "页面不接受选择器 {value}：{error}": the round's failure when the page refuses `selector`
// with `error`.
std::string invalid_selector_text(const browser::Selector& selector, const std::string& error);

}  // namespace marlowen
