/*
 * Maps a mode name to a PromptMode and picks a round's prompt by it.
 */
#include "worker/prompt_order.h"

#include <random>

namespace marlowen {

PromptMode prompt_mode(std::string_view name) {
  if (name == "cycle") return PromptMode::kCycle;
  if (name == "random") return PromptMode::kRandom;
  return PromptMode::kFixed;
}

std::string pick_prompt(const std::vector<std::string>& prompts, PromptMode mode, int64_t index) {
  if (prompts.empty()) return {};
  switch (mode) {
    case PromptMode::kFixed:
      return prompts.front();
    case PromptMode::kCycle: {
      const auto n = static_cast<int64_t>(prompts.size());
      // The second modulo keeps a negative index in range: with 3 prompts, -1 gives -1, then 2,
      // the last prompt.
      return prompts[static_cast<size_t>(((index % n) + n) % n)];
    }
    case PromptMode::kRandom: {
      // One generator per thread, so concurrent picks need no lock.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<size_t> pick(0, prompts.size() - 1);
      return prompts[pick(rng)];
    }
  }
  return prompts.front();
}

}  // namespace marlowen
