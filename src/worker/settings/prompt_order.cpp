/*
 * Converts prompt modes to and from their names by walking the described enumerators, and picks a
 * round's prompt by mode.
 */
#include "worker/settings/prompt_order.h"

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cctype>
#include <random>

namespace marlowen {

std::string prompt_mode_name(PromptMode mode) {
  std::string name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PromptMode>>([&](auto e) {
    if (e.value != mode) return;
    // Skips one character whatever it is, so each enumerator needs its one-letter prefix.
    name = e.name + 1;  // without the "k"
    name.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(name.front())));
  });
  return name;
}

std::optional<PromptMode> prompt_mode_named(std::string_view name) {
  std::optional<PromptMode> named;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PromptMode>>([&](auto e) {
    if (prompt_mode_name(e.value) == name) named = e.value;
  });
  return named;
}

std::string pick_prompt(const std::vector<std::string>& prompts, PromptMode mode, int64_t index) {
  if (prompts.empty()) return {};
  switch (mode) {
    case PromptMode::kFixed:
      return prompts.front();
    case PromptMode::kCycle: {
      const auto n = static_cast<int64_t>(prompts.size());
      // Keeps a negative index in range: with 3 prompts, -1 gives (-1 + 3) % 3 = 2, the last one.
      return prompts[static_cast<size_t>(((index % n) + n) % n)];
    }
    case PromptMode::kRandom: {
      // One generator for each thread, so concurrent calls need no lock.
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<size_t> pick(0, prompts.size() - 1);
      return prompts[pick(rng)];
    }
  }
  // Reached only by a value that is no enumerator.
  return prompts.front();
}

}  // namespace marlowen
