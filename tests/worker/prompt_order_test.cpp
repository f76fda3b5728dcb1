#include "worker/prompt_order.h"

#include <gtest/gtest.h>

#include <set>

namespace marlowen {
namespace {

// Each mode's prompt for the rounds in order; a list without prompts gives empty ones.
TEST(PromptOrderTest, EachModeTakesThePromptsInItsOrder) {
  const std::vector<std::string> prompts = {"猫", "狗", "鸟"};
  const struct {
    const char* mode;
    std::vector<std::string> rounds;  // for the indexes 0 to 4
  } cases[] = {
      {"fixed", {"猫", "猫", "猫", "猫", "猫"}},
      {"cycle", {"猫", "狗", "鸟", "猫", "狗"}},
      {"no such mode", {"猫", "猫", "猫", "猫", "猫"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> taken;
    for (int64_t index = 0; index < 5; ++index) {
      taken.push_back(pick_prompt(prompts, prompt_mode(c.mode), index));
    }
    EXPECT_EQ(taken, c.rounds) << c.mode;
    EXPECT_EQ(pick_prompt({}, prompt_mode(c.mode), 0), "") << c.mode;
  }
  std::set<std::string> random_picks;
  for (int64_t index = 0; index < 200; ++index) {
    random_picks.insert(pick_prompt(prompts, PromptMode::kRandom, 0));
  }
  EXPECT_EQ(random_picks, (std::set<std::string>{"猫", "狗", "鸟"}));
}

}  // namespace
}  // namespace marlowen
