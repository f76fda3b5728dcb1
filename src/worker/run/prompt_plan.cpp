/*
 * Keeps a count of pictures for each distinct prompt against one shared target, and picks the
 * prompt to work on next. PromptPlan::of filters the run's prompts, the constructor derives the id
 * and the position index, and take_counts and count_saved change the counts that done and progress
 * read. choose_planned_prompt uses no plan object: it narrows the standings it is given, by
 * position.
 */
#include "worker/run/prompt_plan.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace marlowen {

namespace {

// FNV-1a, 64 bits.
constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

void hash_bytes(uint64_t& hash, std::string_view bytes) {
  for (const char byte : bytes) {
    // Without the cast, a byte above 0x7f would sign-extend where char is signed, and the id would
    // differ between platforms.
    hash ^= static_cast<unsigned char>(byte);
    hash *= FNV_PRIME;
  }
}

// Each text with its length before it, so that no two lists hash the same bytes.
void hash_text(uint64_t& hash, std::string_view text) {
  // The lists "ab", "c" and "a", "bc" hash as "2:ab1:c" and "1:a2:bc".
  hash_bytes(hash, std::to_string(text.size()) + ":");
  hash_bytes(hash, text);
}

}  // namespace

std::string plan_id(const std::vector<std::string>& prompts, int64_t target) {
  uint64_t hash = FNV_OFFSET_BASIS;
  hash_text(hash, std::to_string(target));
  for (const std::string& prompt : prompts) hash_text(hash, prompt);
  // Sixteen digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

std::optional<PromptPlan> PromptPlan::of(const RunParams& params) {
  if (params.target_per_prompt <= 0 || params.prompts.empty()) return std::nullopt;
  std::vector<std::string> prompts;
  if (params.mode == PromptMode::kFixed) {
    prompts.push_back(params.prompts.front());
  } else {
    for (const std::string& prompt : params.prompts) {
      // Keeps first occurrences in order: A, B, A becomes A, B.
      if (std::find(prompts.begin(), prompts.end(), prompt) == prompts.end()) {
        prompts.push_back(prompt);
      }
    }
  }
  return PromptPlan(std::move(prompts), params.target_per_prompt);
}

// Braced initialisers run left to right, so plan_id reads the prompts before they are moved;
// counts_ then takes its size from record_, which is declared before it.
PromptPlan::PromptPlan(std::vector<std::string> prompts, int64_t target)
    : record_{plan_id(prompts, target), std::move(prompts), target},
      counts_(record_.prompts.size(), 0) {
  for (size_t i = 0; i < record_.prompts.size(); ++i) positions_.emplace(record_.prompts[i], i);
}

bool PromptPlan::take_counts(const std::vector<int64_t>& counts) {
  // The positions index counts_ directly, so its length must stay that of the prompts.
  if (counts.size() != counts_.size()) return false;
  counts_ = counts;
  return true;
}

void PromptPlan::count_saved(const std::string& prompt) {
  if (const auto found = positions_.find(prompt); found != positions_.end()) {
    ++counts_[found->second];
  }
}

bool PromptPlan::done() const {
  return std::all_of(counts_.begin(), counts_.end(),
                     [&](int64_t count) { return count >= target(); });
}

PlanProgress PromptPlan::progress() const {
  PlanProgress progress;
  progress.total = static_cast<int64_t>(size());
  progress.wanted = progress.total * target();
  for (const int64_t count : counts_) {
    progress.done += count >= target() ? 1 : 0;
    // Capped so that a surplus hides no shortfall: with target 10, counts 12 and 4 give 14 saved
    // of 20 wanted, and one prompt done.
    progress.saved += std::min(count, target());
  }
  return progress;
}

std::optional<size_t> choose_planned_prompt(const std::vector<PromptStanding>& standing,
                                            int64_t target, const PlanChoiceRule& rule) {
  // The prompts still wanting pictures, narrowed down step by step.
  std::vector<size_t> open;
  for (size_t i = 0; i < standing.size(); ++i) {
    if (standing[i].pictures < target) open.push_back(i);
  }
  if (open.empty()) return std::nullopt;
  // The least is found before anything is erased, and its holder stays, so `open` never becomes
  // empty here.
  const auto keep_least = [&](auto measure) {
    int64_t least = measure(open.front());
    for (const size_t i : open) least = std::min(least, measure(i));
    std::erase_if(open, [&](size_t i) { return measure(i) != least; });
  };
  // Workers outrank pictures: with target 10, pictures 3, 5, 1 and workers 1, 0, 0 leave positions
  // 1 and 2; furthest_first then leaves 2.
  keep_least([&](size_t i) { return standing[i].workers; });
  if (rule.furthest_first) keep_least([&](size_t i) { return standing[i].pictures; });
  if (rule.mode == PromptMode::kRandom) {
    // One generator per thread, so concurrent callers need no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, open.size() - 1);
    return open[pick(rng)];
  }
  // The first at or after the cursor, else the first of all: `open` is in position order.
  const auto from_cursor = std::lower_bound(open.begin(), open.end(), rule.cursor);
  // With positions 0 and 2 open, cursor 1 gives 2 and cursor 3 wraps to 0.
  return from_cursor != open.end() ? *from_cursor : open.front();
}

}  // namespace marlowen
