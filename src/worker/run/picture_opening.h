// Opening the pictures that a chat shows small, so that the page loads their larger copies
// while the round's capture listens: each is clicked once, the viewer the click shows is
// given a bounded time to load the larger copy, and is closed again. The capture's own
// upgrade rule then puts the larger copy in the small one's place.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/sync_queue.h"
#include "worker/page/chat_page.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The shortest side of a picture worth opening: a chat's copy of a generated picture is
// far larger, while icons, emoji and most avatars are smaller.
inline constexpr int64_t SMALLEST_SIDE_TO_OPEN = 200;
// A viewer shows within a frame or two of the click, or after a short animation; a click
// that has changed nothing on the page after this opened nothing.
inline constexpr Millis VIEWER_SHOW_WAIT{1'000};
// How long an opened viewer may take to load the larger copy. A picture of a few
// megabytes needs a second or two on an ordinary line; the capture needs it loaded in
// full, since a copy whose load the closing cuts short has no body to read.
inline constexpr Millis LARGER_COPY_WAIT{5'000};
// A viewer whose pictures have all loaded and that has not changed for this long shows
// no larger copy (the chat's copy was its largest).
inline constexpr Millis VIEWER_SETTLED_AFTER{800};
// How often the viewer is looked at while it loads.
inline constexpr Millis VIEWER_POLL_PERIOD{100};
// How long the profile's close buttons may take to show.
inline constexpr Millis VIEWER_CLOSE_SELECTOR_WAIT{500};
// How long the page may take to return to its address after a step back in its history.
inline constexpr Millis ADDRESS_RESTORE_WAIT{5'000};

// Whether a picture of `width` by `height` natural pixels is one the capture would keep
// by its shape and size (the run's aspect rules, SMALLEST_SIDE_TO_OPEN). Never fails.
bool worth_opening(int64_t width, int64_t height, const RunParams& params);

// One round's opening of pictures on one tab. Used by the round's scroll task alone.
class PictureOpener {
 public:
  // `keep_open` says whether the round still listens; `stop` is the run's Stop. All
  // outlive the opener.
  PictureOpener(browser::Page& page, const PageProfile& profile, const RunParams& params,
                const StopFlag& stop, const bool& keep_open);

  // Opens the newest picture of the answer that is shown small and worth opening, and
  // not opened before in the round: clicks it, waits up to LARGER_COPY_WAIT for a larger
  // copy (shorter when the click shows nothing, the viewer settles, the round ends or the
  // run stops), closes the viewer (the profile's close button, else Escape), takes a
  // changed address back with the page's history and closes any tab the click opened.
  // False when there was none to open, or the run is stopping. Throws
  // browser::BrowserError when the page fails a step.
  Task<bool> open_next();

  int64_t opened() const { return opened_; }         // clicks that opened something
  int64_t larger_copies() const { return larger_; }  // of them, those that showed a larger copy

 private:
  // What the click showed, once the wait for it is over.
  struct Shown {
    bool opened = false;
    bool larger = false;
    bool navigated = false;
  };
  Task<Shown> wait_for_viewer();
  Task<void> close_viewer();
  Task<void> restore_address(const std::string& address);
  bool stopping() const { return stop_.is_set() || !keep_open_; }

  browser::Page& page_;
  const PageProfile& profile_;
  const RunParams& params_;
  const StopFlag& stop_;
  const bool& keep_open_;
  std::set<std::string> opened_urls_;  // kept here too: a new document forgets the page's
  int64_t opened_ = 0;
  int64_t larger_ = 0;
};

}  // namespace marlowen
