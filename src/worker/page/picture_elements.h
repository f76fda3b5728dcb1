// The chat page's picture elements as a round sees them: every <img> (srcset and <picture>
// included) and every element whose computed background-image is an address, in the
// document, its open shadow roots and its frames from the same site. A round marks those
// present at its submit; the calls below look at the others, the answer's, to bring into
// view the ones that have not loaded and to find and open the ones shown small.
//
// The round's marks live in the page (a new document forgets them, and then every picture
// counts as the answer's). Stateless on this side; the event loop's thread only. Every
// call is one script run in the page, bounded by PICTURE_SCRIPT_LIMIT (plus the wait it is
// given), and throws browser::BrowserError when the page does not answer in time, has
// closed or refuses the script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen {

// A walk over every element of a long chat page (tens of thousands) takes milliseconds; a
// page that has not answered within this is busy or hung, and the round moves on.
inline constexpr Millis PICTURE_SCRIPT_LIMIT{5'000};

// Marks every element the page holds now as present before the answer, and forgets which
// pictures the round has brought into view or opened.
Task<void> mark_pictures_before_answer(browser::Page& page);

// The newest picture element of the answer that has not loaded (not complete, no natural
// size, or a lazy placeholder whose data-src or data-original is not its source yet; for a
// background, an address the page has not fetched) and that no earlier call of the round
// brought into view: scrolls it to the window's centre and waits until it has loaded or
// `wait` has passed. Nothing when none is left; else whether it loaded in time.
Task<std::optional<bool>> bring_next_picture_into_view(browser::Page& page, Millis wait);

// A loaded picture of the answer that may be opened for a larger copy: shown smaller than
// its natural size, or inside an element that one of the selectors finds.
struct PictureShownSmall {
  int64_t id = 0;  // for open_picture_click_point, within the round
  int64_t natural_width = 0;
  int64_t natural_height = 0;
  std::string url;
};

// The pictures of the answer (with `whole_page`, of the whole page) that are loaded,
// visible, not yet opened in the round, and shown smaller than their natural size or
// inside an element that one of `open_selectors` finds (CSS: the picture or an element
// around it matches; text: a button around it contains the text); the newest last.
Task<std::vector<PictureShownSmall>> pictures_shown_small(
    browser::Page& page, const std::vector<browser::Selector>& open_selectors, bool whole_page);

// Where to click to open the picture `id`: it is marked opened, scrolled to the window's
// centre, and the page is watched from now on for what the click changes (see
// viewer_state). Nothing when it has left the page, has no box, or something else covers
// its centre.
struct ClickPoint {
  double x = 0;
  double y = 0;
  std::string address;  // the page's address before the click
};
Task<std::optional<ClickPoint>> open_picture_click_point(browser::Page& page, int64_t id);

// What the page shows since the click that open_picture_click_point prepared.
struct ViewerState {
  bool watched = false;  // false: the document was replaced (the click navigated)
  bool changed = false;  // elements were added or changed
  bool larger = false;   // a picture added or changed since has loaded larger than the clicked
  bool loading = false;  // a picture added or changed since has not loaded yet
  Millis quiet{0};       // since the page last changed (since the click when it has not)
  std::string address;   // the page's address now
};
Task<ViewerState> viewer_state(browser::Page& page);

// Stops watching the page for the click's changes. Never fails.
Task<void> end_viewer_watch(browser::Page& page);

// The page's address as its document has it.
Task<std::string> page_address(browser::Page& page);

}  // namespace marlowen
