// What the attempts of one run hand on to each other: the rounds the run has begun. A
// round limit counts every attempt's rounds with it, the round numbers go on after an
// automatic restart (so a round's folder never holds two attempts' pictures), and the
// prompts taken in turn go on with the next one. With a target per prompt, the run's plan
// goes on too: its counts as last known, and a plan done stays done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "worker/run/prompt_plan.h"

namespace marlowen {

// Owned by whoever runs the attempts (the supervisor), and outlives them. Attempts run one
// after another: the one under way alone uses it, on its own event loop.
struct RunProgress {
  // Every round begun by an attempt of the run so far, those a failure cut short
  // included; the next round is number rounds_begun + 1.
  int64_t rounds_begun = 0;
  // Of those, the rounds the page refused (a sign-in wall, too many requests): they do not
  // count against the round limit.
  int64_t rounds_refused = 0;
  // The rounds that count against the round limit.
  int64_t rounds_counted() const { return rounds_begun - rounds_refused; }
  // With a target per prompt (made by the first attempt): the plan with its counts as
  // last known, from the library or, without one, of the run's own pictures.
  std::optional<PromptPlan> plan;
  // 轮询 with a target: the position of the plan's prompt looked at first next round.
  size_t plan_cursor = 0;
  // The run has said that it counts only its own pictures (no library to count them).
  bool plan_counts_own_said = false;
  // The run has said that every prompt has its target.
  bool plan_done_said = false;
};

}  // namespace marlowen
