/*
 * Opens pictures that a page shows small, one for each call of open_next, and puts the page back
 * afterwards. A call picks an unopened picture that passes worth_opening, clicks it, lets
 * wait_for_viewer poll until there is a verdict, then closes the viewer, ends the watch, restores
 * the address and closes extra tabs, in that order. The set of opened URLs and the two counters
 * last as long as the opener, so a URL is tried once.
 */
#include "worker/run/picture_opening.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "capture/picture.h"
#include "worker/page/picture_elements.h"

namespace marlowen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* HISTORY_BACK_SCRIPT = "() => { history.back(); }";

}  // namespace

bool worth_opening(int64_t width, int64_t height, const RunParams& params) {
  // The shorter side decides first: 1024 by 150 fails on 150 < 200 before the aspect rules are
  // asked.
  return std::min(width, height) >= SMALLEST_SIDE_TO_OPEN &&
         aspect_ok_multi(width, height, params.enable_916, params.require_916_portrait,
                         params.enable_43, params.aspect_tol);
}

PictureOpener::PictureOpener(browser::Page& page, const PageProfile& profile,
                             const RunParams& params, const StopFlag& stop, const bool& keep_open)
    : page_(page), profile_(profile), params_(params), stop_(stop), keep_open_(keep_open) {}

Task<bool> PictureOpener::open_next() {
  if (stopping()) co_return false;
  const std::vector<PictureShownSmall> shown =
      co_await pictures_shown_small(page_, profile_.picture_open_selectors, false);
  const auto newest = std::find_if(shown.rbegin(), shown.rend(), [&](const PictureShownSmall& p) {
    return worth_opening(p.natural_width, p.natural_height, params_) &&
           !opened_urls_.contains(p.url);
  });
  // Asked again because a stop can arrive while the page is being read.
  if (newest == shown.rend() || stopping()) co_return false;
  // Recorded before the click, so a picture that is covered or fails is not picked again by a
  // caller that loops while this returns true.
  opened_urls_.insert(newest->url);
  const std::optional<ClickPoint> point = co_await open_picture_click_point(page_, newest->id);
  if (!point) co_return true;  // covered or gone: marked opened, the next one's turn

  Shown shown_by_click;
  // Kept for later because a catch block cannot co_await, and the clean-up below has to.
  std::exception_ptr failure;
  try {
    co_await page_.click_at(point->x, point->y);
    shown_by_click = co_await wait_for_viewer();
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled task leaves at once, without the page clean-up.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
  // Whatever the wait came to, nothing the click opened stays open.
  if (shown_by_click.opened && !shown_by_click.navigated) co_await close_viewer();
  co_await end_viewer_watch(page_);
  co_await restore_address(point->address);
  co_await page_.close_opened_tabs();
  // Other failures surface only after the clean-up, and leave both counters as they were.
  if (failure) std::rethrow_exception(failure);
  if (shown_by_click.opened) ++opened_;
  if (shown_by_click.larger) ++larger_;
  co_return true;
}

Task<PictureOpener::Shown> PictureOpener::wait_for_viewer() {
  const auto clicked = Clock::now();
  for (;;) {
    const ViewerState state = co_await viewer_state(page_);
    // A lost watch is reported as a navigation, so open_next skips close_viewer and relies on
    // restore_address.
    if (!state.watched) co_return Shown{true, false, true};
    const Millis since_click = std::chrono::duration_cast<Millis>(Clock::now() - clicked);
    const bool settled = state.changed && !state.loading && state.quiet >= VIEWER_SETTLED_AFTER;
    const bool nothing_shown = !state.changed && since_click >= VIEWER_SHOW_WAIT;
    // With no change the wait ends at about 1,000 ms; with a change but no larger copy, once quiet
    // for 800 ms with nothing loading, or at about 5,000 ms.
    if (state.larger || settled || nothing_shown || since_click >= LARGER_COPY_WAIT || stopping()) {
      co_return Shown{state.changed, state.larger, false};
    }
    co_await page_.wait_for_timeout(VIEWER_POLL_PERIOD);
  }
}

Task<void> PictureOpener::close_viewer() {
  if (!profile_.viewer_close_selectors.empty()) {
    const FoundElement close = co_await find_first_visible(page_, profile_.viewer_close_selectors,
                                                           VIEWER_CLOSE_SELECTOR_WAIT);
    if (close.element) {
      co_await close.element->click();
      co_return;
    }
  }
  co_await page_.keyboard_press("Escape");
}

Task<void> PictureOpener::restore_address(const std::string& address) {
  const std::string now = co_await page_address(page_);
  // Stepping back from an unchanged address would leave the chat itself.
  if (now == address) co_return;
  co_await page_.evaluate(HISTORY_BACK_SCRIPT, nullptr, PICTURE_SCRIPT_LIMIT);
  // history.back() returns before the navigation finishes, hence the polling; running out of time
  // ends it without an error.
  const auto deadline = Clock::now() + ADDRESS_RESTORE_WAIT;
  while (Clock::now() < deadline) {
    co_await page_.wait_for_timeout(VIEWER_POLL_PERIOD);
    try {
      const std::string again = co_await page_address(page_);
      if (again == address) co_return;
    } catch (const browser::BrowserError&) {
      // The document is being replaced: look again.
      if (page_.is_closed()) throw;
    }
  }
}

}  // namespace marlowen
