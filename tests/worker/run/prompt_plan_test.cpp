/*
 * Checks how rounds are shared out among prompts that each want a target number of pictures. The
 * choice of a prompt is tested as a function of each prompt's pictures and workers, the target and
 * a rule, with no page or server involved. The plan is then tested for the prompts it takes from
 * the run's parameters, for its id, and for how loaded and newly saved counts move it to its end.
 */
#include "worker/run/prompt_plan.h"

#include <gtest/gtest.h>

#include <set>

namespace marlowen {
namespace {

using Standing = std::vector<PromptStanding>;
constexpr int64_t TARGET = 2;

// The choice of a round from each prompt's pictures and workers, by mode and rule.
TEST(PromptPlanTest, ARoundTakesAFreePromptStillWantingPictures) {
  const struct {
    const char* what;
    // One {pictures, workers} pair per prompt; `chosen` is an index into this list.
    Standing standing;
    // Mode, cursor, and whether the prompts are shared, which puts those with the fewest pictures
    // first.
    PlanChoiceRule rule;
    std::optional<size_t> chosen;
  } cases[] = {
      {"轮询 from the cursor", {{0, 0}, {0, 0}, {0, 0}}, {PromptMode::kCycle, 1, false}, 1},
      {"轮询 skips a prompt done", {{0, 0}, {2, 0}, {1, 0}}, {PromptMode::kCycle, 1, false}, 2},
      {"轮询 wraps after the last", {{1, 0}, {2, 0}, {5, 0}}, {PromptMode::kCycle, 2, false}, 0},
      {"a cursor past the end wraps", {{0, 0}, {0, 0}}, {PromptMode::kCycle, 7, false}, 0},
      {"固定 takes its one prompt", {{1, 0}}, {PromptMode::kFixed, 0, false}, 0},
      {"every prompt done", {{2, 0}, {3, 0}}, {PromptMode::kCycle, 0, false}, std::nullopt},
      {"固定 done", {{2, 0}}, {PromptMode::kFixed, 0, false}, std::nullopt},
      {"a prompt worked on is passed over",
       {{0, 1}, {1, 0}, {0, 0}},
       {PromptMode::kCycle, 0, false},
       1},
      {"a done prompt's workers do not count",
       {{2, 0}, {0, 1}, {0, 2}},
       {PromptMode::kCycle, 0, false},
       1},
      {"all taken: the one the fewest work on",
       {{0, 2}, {0, 1}, {1, 1}},
       {PromptMode::kCycle, 0, false},
       1},
      {"shared: the furthest from its target first",
       {{1, 0}, {0, 0}, {1, 0}},
       {PromptMode::kCycle, 0, true},
       1},
      {"shared: a free prompt before a further one taken",
       {{0, 1}, {1, 0}},
       {PromptMode::kCycle, 0, true},
       1},
      {"shared: ties go by the cursor", {{0, 0}, {1, 0}, {0, 0}}, {PromptMode::kCycle, 1, true}, 2},
  };
  // In the last case prompts 0 and 2 tie at no pictures; looking from cursor 1 meets 2 first.
  for (const auto& c : cases) {
    EXPECT_EQ(choose_planned_prompt(c.standing, TARGET, c.rule), c.chosen) << c.what;
  }
}

TEST(PromptPlanTest, RandomDrawsAmongTheFreePromptsNotDone) {
  // Prompt 1 has its 2 pictures and prompt 3 has a worker, which leaves 0, 2 and 4 to draw from.
  const Standing standing = {{0, 0}, {2, 0}, {1, 0}, {0, 1}, {1, 0}};
  std::set<size_t> drawn;
  for (int draw = 0; draw < 300; ++draw) {
    drawn.insert(*choose_planned_prompt(standing, TARGET, {PromptMode::kRandom, 0, false}));
  }
  EXPECT_EQ(drawn, (std::set<size_t>{0, 2, 4}));
  drawn.clear();
  for (int draw = 0; draw < 100; ++draw) {
    drawn.insert(*choose_planned_prompt(standing, TARGET, {PromptMode::kRandom, 0, true}));
  }
  // Shared, the draw narrows to the free prompts with the fewest pictures: 2 and 4 already have
  // one, and 3 is taken.
  EXPECT_EQ(drawn, (std::set<size_t>{0}));
}

// A plan's prompts are those its rounds take, each once; no target, no plan.
TEST(PromptPlanTest, APlanHoldsThePromptsItsRoundsTake) {
  RunParams params;
  params.prompts = {"猫", "狗", "猫", "鸟"};
  EXPECT_FALSE(PromptPlan::of(params));
  params.target_per_prompt = 3;
  params.mode = PromptMode::kCycle;
  EXPECT_EQ(PromptPlan::of(params)->record().prompts, (std::vector<std::string>{"猫", "狗", "鸟"}));
  params.mode = PromptMode::kRandom;
  EXPECT_EQ(PromptPlan::of(params)->size(), 3u);
  params.mode = PromptMode::kFixed;
  EXPECT_EQ(PromptPlan::of(params)->record().prompts, (std::vector<std::string>{"猫"}));
  EXPECT_EQ(PromptPlan::of(params)->target(), 3);
}

// The id depends on the prompts, their order and the target only, and never changes.
TEST(PromptPlanTest, APlansIdNamesItsPromptsAndTarget) {
  const std::string id = plan_id({"红色的猫", "蓝色的狗"}, 2);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id, plan_id({"红色的猫", "蓝色的狗"}, 2));
  EXPECT_EQ(id, "3544faa30554be90");  // the same on every computer and in every version
  EXPECT_NE(id, plan_id({"蓝色的狗", "红色的猫"}, 2));
  EXPECT_NE(id, plan_id({"红色的猫", "蓝色的狗"}, 3));
  // Both lists join to "abc", so the id must also depend on where each prompt ends.
  EXPECT_NE(plan_id({"ab", "c"}, 1), plan_id({"a", "bc"}, 1));
}

// Progress reads as prompts done, prompts, pictures counted, pictures wanted.
TEST(PromptPlanTest, CountsMakeTheProgressAndTheEnd) {
  PromptPlan plan({"a", "b", "c"}, 2);
  EXPECT_EQ(plan.progress(), (PlanProgress{0, 3, 0, 6}));
  EXPECT_FALSE(plan.take_counts({1, 2}));  // another plan's list
  EXPECT_TRUE(plan.take_counts({1, 5, 0}));
  EXPECT_EQ(plan.progress(), (PlanProgress{1, 3, 3, 6}));  // b's pictures over 2 not counted
  plan.count_saved("a");
  plan.count_saved("not in the plan");
  plan.count_saved("c");
  // a is now full at 2 but c has only 1, so 5 of 6 pictures are in; the unknown prompt added
  // nothing.
  EXPECT_FALSE(plan.done());
  plan.count_saved("c");
  EXPECT_TRUE(plan.done());
  EXPECT_EQ(plan.progress(), (PlanProgress{3, 3, 6, 6}));
}

}  // namespace
}  // namespace marlowen
