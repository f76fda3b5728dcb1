// `marlowen-library plan`: where the latest collection plans of a library stand, each
// prompt with its count, its target and, in a shared library, the computers working on it.
#pragma once

#include <iosfwd>
#include <vector>

#include "library/library_types.h"

namespace marlowen {

// How many of the latest plans the command shows: the runs of the last days, not every
// plan ever run.
inline constexpr size_t PLANS_SHOWN = 5;

// Writes `plans` to `out` for people: each plan's heading (its id, target and last use),
// then one line per prompt with its count of the target, the computers working on it and
// when it last saved; "图库中还没有采集计划。" when there is none. Never fails.
void print_plans(std::ostream& out, const std::vector<PlanReport>& plans);
// Writes `plans` to `out` as one JSON array, for scripts: per plan "id", "target",
// "last_used" and "prompts", each prompt an object of "prompt", "pictures", "target",
// "done", "working" (host names) and "last_saved" (null when none). Never fails.
void print_plans_json(std::ostream& out, const std::vector<PlanReport>& plans);

}  // namespace marlowen
