// PictureLibrary: the collection plans, their prompts' counts and, in a shared library,
// the claims by which several computers divide a plan.
#include "common/timestamps.h"
#include "library/library.h"

namespace marlowen {

void PictureLibrary::record_plan(const PlanRecord& plan) {
  store_->record_plan(plan, iso8601_local_time());
}

std::vector<PromptCount> PictureLibrary::plan_counts(const std::string& plan_id) {
  return store_->plan_counts(plan_id);
}

std::vector<PlanReport> PictureLibrary::latest_plans(size_t limit) {
  return store_->latest_plans(limit);
}

std::optional<PromptClaim> PictureLibrary::claim_prompt(const std::string& plan_id,
                                                        const PromptChooser& choose,
                                                        int64_t expiry_seconds) {
  return store_->claim_prompt(plan_id, choose, expiry_seconds);
}

void PictureLibrary::release_claim(int64_t claim_id) {
  store_->release_claim(claim_id);
}

}  // namespace marlowen
