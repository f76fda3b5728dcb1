/*
 * Keeps a stack of grown stretches, walks the top one upwards from its bottom, and falls back to
 * the fixed fractions once the stack is empty.
 */
#include "worker/run/round_scroll.h"

#include <algorithm>
#include <cmath>

#include "worker/page/chat_page.h"

namespace marlowen {

RoundScroll::RoundScroll(int64_t height_at_submit) : known_height_(height_at_submit) {}

int64_t RoundScroll::next_offset(int64_t height, int64_t view) {
  // With a view of 0 the stretch below would never shrink, repeating one offset forever.
  view = std::max<int64_t>(view, 1);
  if (height < known_height_) known_height_ = height;
  if (height > known_height_) {
    unseen_.push_back({known_height_, height});
    known_height_ = height;
  }
  while (!unseen_.empty() && unseen_.back().bottom <= unseen_.back().top) unseen_.pop_back();
  if (!unseen_.empty()) {
    Unseen& newest = unseen_.back();
    const int64_t offset = std::max<int64_t>(0, newest.bottom - view);
    // Growth from 1000 to 2500 with view 800 gives 1700, then 900; bottom 900 is then popped.
    newest.bottom -= view;  // [offset, offset + view) is in view now
    return offset;
  }
  const double fraction = SCROLL_PATTERN_POS[pattern_step_++ % SCROLL_PATTERN_POS.size()];
  return static_cast<int64_t>(std::floor(static_cast<double>(height) * fraction));
}

}  // namespace marlowen
