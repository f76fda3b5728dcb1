#include "worker/settings/prompt_order.h"

#include <gtest/gtest.h>

#include <set>

namespace marlowen {
namespace {

// Each mode's prompt for the rounds in order; a list without prompts gives empty ones.
TEST(PromptOrderTest, EachModeTakesThePromptsInItsOrder) {
  const std::vector<std::string> prompts = {"猫", "狗", "鸟"};
  const struct {
    PromptMode mode;
    std::vector<std::string> rounds;  // for the indexes 0 to 4
  } cases[] = {
      {PromptMode::kFixed, {"猫", "猫", "猫", "猫", "猫"}},
      {PromptMode::kCycle, {"猫", "狗", "鸟", "猫", "狗"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> taken;
    for (int64_t index = 0; index < 5; ++index)
      taken.push_back(pick_prompt(prompts, c.mode, index));
    EXPECT_EQ(taken, c.rounds) << prompt_mode_name(c.mode);
    EXPECT_EQ(pick_prompt({}, c.mode, 0), "") << prompt_mode_name(c.mode);
  }
  std::set<std::string> random_picks;
  for (int64_t index = 0; index < 200; ++index) {
    random_picks.insert(pick_prompt(prompts, PromptMode::kRandom, 0));
  }
  EXPECT_EQ(random_picks, (std::set<std::string>{"猫", "狗", "鸟"}));
}

// A parameter file and the remembered fields name the modes by these words.
TEST(PromptOrderTest, EachModeHasTheNameItIsWrittenBy) {
  const std::pair<PromptMode, const char*> names[] = {{PromptMode::kFixed, "fixed"},
                                                      {PromptMode::kCycle, "cycle"},
                                                      {PromptMode::kRandom, "random"}};
  for (const auto& [mode, name] : names) {
    EXPECT_EQ(prompt_mode_name(mode), name);
    EXPECT_EQ(prompt_mode_named(name), mode);
  }
  for (const char* other : {"", "Fixed", "kFixed", "sequential"}) {
    EXPECT_EQ(prompt_mode_named(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace marlowen
