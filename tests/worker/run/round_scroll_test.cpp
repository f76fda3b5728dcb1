// The scroll plan of a round's wait window, step by step.
#include "worker/run/round_scroll.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "worker/page/chat_page.h"

namespace marlowen {
namespace {

// A page's height and window at one step, and the offset the plan must choose.
struct Step {
  int64_t height;
  int64_t view;
  int64_t offset;
};

// The pattern's offset on a page `height` high, at the pattern's step `k`.
int64_t pattern(int64_t height, size_t k) {
  return static_cast<int64_t>(static_cast<double>(height) *
                              SCROLL_PATTERN_POS[k % SCROLL_PATTERN_POS.size()]);
}

TEST(RoundScrollTest, ThePartThatGrewComesIntoViewNewestFirstAWindowAtATime) {
  const struct {
    const char* name;
    int64_t height_at_submit;
    std::vector<Step> steps;
  } cases[] = {
      {"no growth: the pattern from its start",
       999,
       {{999, 500, pattern(999, 0)}, {999, 500, pattern(999, 1)}, {999, 500, pattern(999, 2)}}},
      {"growth swept from the bottom up, then the pattern",
       1000,
       {{1000, 800, pattern(1000, 0)},
        {3000, 800, 2200},
        {3000, 800, 1400},
        {3000, 800, 600},
        {3000, 800, pattern(3000, 1)}}},
      {"growth during a sweep: the newest part first, then the rest of the older one",
       1000,
       {{3000, 800, 2200},
        {5000, 800, 4200},
        {5000, 800, 3400},
        {5000, 800, 2600},
        {5000, 800, 1400},
        {5000, 800, 600},
        {5000, 800, pattern(5000, 0)}}},
      {"a part shorter than the window: one step at its bottom",
       1000,
       {{1300, 800, 500}, {1300, 800, pattern(1300, 0)}}},
      {"a page that shrank and grew again",
       4000,
       {{3000, 800, pattern(3000, 0)}, {3500, 800, 2700}, {3500, 800, pattern(3500, 1)}}},
      {"a growth at the top of a short page stops at the top",
       0,
       {{500, 800, 0}, {500, 800, pattern(500, 0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundScroll plan(c.height_at_submit);
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      EXPECT_EQ(plan.next_offset(step.height, step.view), step.offset) << "step " << k;
    }
  }
}

}  // namespace
}  // namespace marlowen
