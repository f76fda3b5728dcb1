// The order in which a run's rounds take their prompts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marlowen {

// How the rounds take the prompts of the list.
enum class PromptMode {
  kFixed,   // every round the first prompt
  kCycle,   // round n the prompt n, from the start again after the last
  kRandom,  // each round one picked at random
};

// The mode that RunParams::mode names ("fixed", "cycle" or "random"); kFixed for any other
// name, which the run's checks refuse before a run starts.
PromptMode prompt_mode(std::string_view name);

// The prompt of the round with the 0-based `index` among `prompts`; empty when there is
// none. Random picks are independent of `index`. Any thread may call it.
std::string pick_prompt(const std::vector<std::string>& prompts, PromptMode mode, int64_t index);

}  // namespace marlowen
