// A run's collection plan: with a target per prompt, how many pictures each prompt of the
// run has, which prompts still want some, and which one a round takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status_events.h"
#include "library/library_types.h"
#include "worker/settings/prompt_order.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The id of the plan of `prompts` (in order) and `target`: 16 hex digits of a 64-bit FNV-1a
// hash of them, the same on every computer and in every version. Never fails.
std::string plan_id(const std::vector<std::string>& prompts, int64_t target);

// The prompts of a run with a target, each with its count. A plain value: copied, it
// carries the run's counts from one attempt to the next (see RunProgress). Any thread may
// use it; one at a time.
class PromptPlan {
 public:
  // The plan of `params`; nothing without a target. Its prompts are those the rounds
  // take (固定: the first alone), each once, in their order.
  static std::optional<PromptPlan> of(const RunParams& params);

  // `prompts` (distinct) with no picture yet, `target` (above 0) each.
  PromptPlan(std::vector<std::string> prompts, int64_t target);

  // The plan as the library records it.
  const PlanRecord& record() const { return record_; }
  size_t size() const { return record_.prompts.size(); }
  int64_t target() const { return record_.target; }
  const std::string& prompt(size_t position) const { return record_.prompts.at(position); }
  int64_t count(size_t position) const { return counts_.at(position); }

  // The counts by position as the library (or a claim's standing) gives them; a list of
  // another length changes nothing and returns false.
  bool take_counts(const std::vector<int64_t>& counts);
  // A picture of `prompt` this run saved as new; a prompt outside the plan changes
  // nothing.
  void count_saved(const std::string& prompt);
  // True once every prompt has its target.
  bool done() const;
  // Where the plan stands, for the window and the status file.
  PlanProgress progress() const;

 private:
  PlanRecord record_;
  std::vector<int64_t> counts_;                        // by position
  std::unordered_map<std::string, size_t> positions_;  // by prompt
};

// How a round chooses among the plan's prompts.
struct PlanChoiceRule {
  PromptMode mode = PromptMode::kCycle;
  size_t cursor = 0;  // 固定 and 轮询: the position looked at first
  // A plan shared by several computers: the prompts furthest from their target first.
  bool furthest_first = false;
};

// The position of the prompt the next round takes, from the `standing` of each prompt (by
// position): among those below `target`, the ones no other round works on, else those
// that the fewest work on; with furthest_first, of them the furthest from the target;
// then 固定 and 轮询 the first from `cursor` on (after the last, from the first again),
// 随机 one at random. Nothing when every prompt has its target. Any thread may call it.
std::optional<size_t> choose_planned_prompt(const std::vector<PromptStanding>& standing,
                                            int64_t target, const PlanChoiceRule& rule);

}  // namespace marlowen
