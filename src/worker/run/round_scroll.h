// Where a round's wait window scrolls the page, step by step, so that every picture that
// loads on sight is requested while the round's capture is open: first every part of the
// page that grew since the submit, newest part first, a window's height at a time (a chat
// page tens of thousands of pixels tall hides lazy pictures between any fixed fractions
// of its height), then the fractions of SCROLL_PATTERN_POS in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marlowen {

// One round's scroll plan. A plain value; used by the round's scroll task alone.
class RoundScroll {
 public:
  // A page `height_at_submit` pixels high when the prompt was submitted.
  explicit RoundScroll(int64_t height_at_submit);

  // The offset from the top to scroll to next, on a page now `height` pixels high shown in
  // a window `view` pixels high: the lowest part of the newest growth not yet in view,
  // each step at most `view` above the one before within a part; when every part has been
  // in view, the next fraction of SCROLL_PATTERN_POS of `height`, rounded down. A page
  // that shrank counts from its new height: what grows again is visited again. Never
  // fails.
  int64_t next_offset(int64_t height, int64_t view);

 private:
  // A stretch of the page, [top, bottom) in pixels from the top, not yet in view.
  struct Unseen {
    int64_t top;
    int64_t bottom;
  };

  int64_t known_height_;
  std::vector<Unseen> unseen_;  // the newest last
  std::size_t pattern_step_ = 0;
};

}  // namespace marlowen
