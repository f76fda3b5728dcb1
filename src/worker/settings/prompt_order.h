// The order in which a run's rounds take their prompts.
#pragma once

#include <boost/describe/enum.hpp>
#include <cstdint>
#include <optional>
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
BOOST_DESCRIBE_ENUM(PromptMode, kFixed, kCycle, kRandom)

// The mode's name in a parameter file and in the window's remembered fields: the
// enumerator's name without its "k", in lower case ("fixed", "cycle", "random").
std::string prompt_mode_name(PromptMode mode);
// The mode that `name` names (prompt_mode_name); nothing for any other text.
std::optional<PromptMode> prompt_mode_named(std::string_view name);

// The prompt of the round with the 0-based `index` among `prompts`; empty when there is
// none. Random picks are independent of `index`. Any thread may call it.
std::string pick_prompt(const std::vector<std::string>& prompts, PromptMode mode, int64_t index);

}  // namespace marlowen
