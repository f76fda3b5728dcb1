// The worker's collection plan: with a target per prompt, the prompt each round takes,
// the counts that tell when a prompt, and the run, is done, and in a shared library the
// claims by which several computers divide the plan.
#include <algorithm>
#include <chrono>
#include <exception>

#include "worker/run/worker.h"

namespace marlowen {

namespace {

// The pictures of each prompt in `standing`, by position.
std::vector<int64_t> pictures_of(const std::vector<PromptStanding>& standing) {
  std::vector<int64_t> pictures;
  for (const PromptStanding& prompt : standing) pictures.push_back(prompt.pictures);
  return pictures;
}

std::vector<int64_t> pictures_of(const std::vector<PromptCount>& counts) {
  std::vector<int64_t> pictures;
  for (const PromptCount& count : counts) pictures.push_back(count.pictures);
  return pictures;
}

// Waits until `tally` has closed, CAPTURE_DRAIN_TIMEOUT at most: a picture that takes
// longer is counted after the next choice.
Task<void> wait_closed(std::shared_ptr<RoundTally> tally) {
  co_await tally->wait_closed_for(CAPTURE_DRAIN_TIMEOUT);
}

}  // namespace

int64_t claim_expiry_seconds(const RunParams& params, const PromptPlan& plan) {
  size_t longest = 0;
  for (size_t i = 0; i < plan.size(); ++i) longest = std::max(longest, plan.prompt(i).size());
  const Millis typing = TYPING_KEY_DELAY * static_cast<int64_t>(longest);
  const auto beyond = std::chrono::ceil<std::chrono::seconds>(typing + ROUND_BEYOND_WAIT_BOUND);
  return std::max<int64_t>(0, params.wait_after_submit) + beyond.count();
}

std::string plan_done_line(const PromptPlan& plan) {
  return "[DONE] 所有提示词都已达到目标张数：" + std::to_string(plan.size()) + " 条 × " +
         std::to_string(plan.target()) + " 张";
}

std::optional<PromptPlan> finished_plan(const RunParams& params) {
  std::optional<PromptPlan> plan = PromptPlan::of(params);
  if (!plan) return std::nullopt;
  try {
    const auto library = PictureLibrary::open_existing(params.output_dir, params.library_url);
    if (plan->take_counts(pictures_of(library->plan_counts(plan->record().id))) && plan->done()) {
      return plan;
    }
  } catch (const std::exception&) {
    // The run opens the library itself, and says why it cannot.
  }
  return std::nullopt;
}

Task<void> Worker::open_plan() {
  if (!progress_->plan) progress_->plan = PromptPlan::of(ui_params_);
  if (!progress_->plan) co_return;
  plan_workers_.assign(progress_->plan->size(), 0);
  co_await refresh_plan_counts();
}

Task<bool> Worker::plan_in_library() {
  if (!plan_recorded_) {
    // Each job named, not a temporary of its co_await: GCC 12 destroys those twice.
    std::function<bool(PictureLibrary&)> record =
        [plan = progress_->plan->record()](PictureLibrary& library) {
          library.record_plan(plan);
          return true;
        };
    plan_recorded_ = (co_await store_->with_library(std::move(record))).has_value();
  }
  co_return plan_recorded_;
}

Task<void> Worker::refresh_plan_counts() {
  PromptPlan& plan = *progress_->plan;
  std::optional<std::vector<PromptCount>> counts;
  if (co_await plan_in_library()) {
    std::function<std::vector<PromptCount>(PictureLibrary&)> read =
        [id = plan.record().id](PictureLibrary& library) { return library.plan_counts(id); };
    counts = co_await store_->with_library(std::move(read));
  }
  if (!counts || !plan.take_counts(pictures_of(*counts))) say_counting_own();
  stat_q_.push(plan.progress());
}

Task<std::optional<Worker::PlannedPrompt>> Worker::take_planned_prompt() {
  // One tab chooses at a time: each choice sees the prompts the others took.
  auto choosing = co_await plan_choice_lock_.lock();
  PromptPlan& plan = *progress_->plan;
  const PlanChoiceRule rule{ui_params_.mode, progress_->plan_cursor, shared_library()};
  std::optional<PlannedPrompt> taken;
  bool chosen_by_library = false;
  if (co_await plan_in_library()) {
    // The choice runs on the store's pool: it takes copies, and hands back what it saw.
    auto seen = std::make_shared<std::vector<PromptStanding>>();
    std::function<std::optional<PromptClaim>(PictureLibrary&)> take =
        [seen, rule, target = plan.target(), id = plan.record().id,
         own = shared_library() ? std::vector<int64_t>() : plan_workers_,
         expiry = claim_expiry_for_testing_ > 0
                      ? claim_expiry_for_testing_
                      : claim_expiry_seconds(ui_params_, plan)](PictureLibrary& library) {
          return library.claim_prompt(
              id,
              [&](const std::vector<PromptStanding>& standing) {
                *seen = standing;
                // In a folder's own file the run's own rounds are the only other workers.
                for (size_t i = 0; i < own.size() && i < seen->size(); ++i) {
                  (*seen)[i].workers += own[i];
                }
                return choose_planned_prompt(*seen, target, rule);
              },
              expiry);
        };
    const auto claim = co_await store_->with_library(std::move(take));
    if (claim && plan.take_counts(pictures_of(*seen))) {
      chosen_by_library = true;
      if (*claim) taken = PlannedPrompt{(*claim)->position, (*claim)->claim_id};
    }
  }
  if (!chosen_by_library) {
    say_counting_own();
    std::vector<PromptStanding> standing;
    for (size_t i = 0; i < plan.size(); ++i) standing.push_back({plan.count(i), plan_workers_[i]});
    if (const auto position = choose_planned_prompt(standing, plan.target(), rule)) {
      taken = PlannedPrompt{*position, 0};
    }
  }
  stat_q_.push(plan.progress());
  if (taken) {
    ++plan_workers_[taken->position];
    progress_->plan_cursor = (taken->position + 1) % plan.size();
  }
  co_return taken;
}

Task<std::optional<Worker::PlannedPrompt>> Worker::take_unshared_planned_prompt() {
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::seconds(claim_expiry_seconds(ui_params_, *progress_->plan));
  for (;;) {
    std::optional<PlannedPrompt> taken = co_await take_planned_prompt();
    if (!taken || plan_workers_[taken->position] == 1 || stop_event_.is_set() ||
        std::chrono::steady_clock::now() >= give_up) {
      co_return taken;
    }
    co_await release_planned_prompt(*taken);
    co_await wait_for_released_prompt(give_up);
  }
}

Task<void> Worker::wait_for_released_prompt(std::chrono::steady_clock::time_point give_up) {
  // Stop is a flag without a signal: look at it every STOP_POLL_PERIOD.
  while (!stop_event_.is_set() && std::chrono::steady_clock::now() < give_up) {
    const auto look = std::min(give_up, std::chrono::steady_clock::now() + STOP_POLL_PERIOD);
    if (co_await plan_released_.wait_until(look)) co_return;
  }
}

Task<void> Worker::release_planned_prompt(const PlannedPrompt& taken) {
  --plan_workers_[taken.position];
  if (taken.claim_id != 0) {
    std::function<bool(PictureLibrary&)> release = [id = taken.claim_id](PictureLibrary& library) {
      library.release_claim(id);
      return true;
    };
    co_await store_->with_library(std::move(release));
  }
  plan_released_.notify();
}

Task<bool> Worker::planned_round_of_tab(size_t index) {
  const std::optional<PlannedPrompt> taken = co_await take_unshared_planned_prompt();
  if (!taken) {
    say_plan_done();
    co_return false;
  }
  const int64_t limit = ui_params_.max_rounds;
  if (stop_event_.is_set() || (limit > 0 && progress_->rounds_counted() >= limit)) {
    co_await release_planned_prompt(*taken);
    co_return false;
  }
  const int64_t round_no = ++progress_->rounds_begun;
  const std::string prompt = progress_->plan->prompt(taken->position);
  round_prompts_[round_no] = prompt;
  std::exception_ptr failure;
  bool went_on = false;
  try {
    went_on = co_await round_of_tab(index, round_no, prompt);
  } catch (...) {
    failure = std::current_exception();
  }
  // A run being cancelled leaves its claim to expire.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  if (!failure) co_await wait_round_counted(tab_label(index));
  co_await release_planned_prompt(*taken);
  if (failure) std::rethrow_exception(failure);
  co_return went_on;
}

Task<void> Worker::wait_round_counted(const std::string& label) {
  const std::shared_ptr<RoundTally> tally = page_states_.at(label).tally;
  if (tally->closed()) co_return;
  co_await run_unless_stopped(*tasks_, wait_closed(tally), stop_event_);
}

void Worker::count_plan_picture(int64_t round_no) {
  if (!progress_->plan) return;
  const auto round = round_prompts_.find(round_no);
  if (round == round_prompts_.end()) return;
  progress_->plan->count_saved(round->second);
  stat_q_.push(progress_->plan->progress());
}

void Worker::say_plan_done() {
  plan_done_.set();
  if (progress_->plan_done_said) return;
  progress_->plan_done_said = true;
  log(plan_done_line(*progress_->plan));
}

void Worker::say_counting_own() {
  if (progress_->plan_counts_own_said) return;
  progress_->plan_counts_own_said = true;
  log("[WARN] 图库不可用，每条提示词的张数只计本次运行保存的图片。");
}

}  // namespace marlowen
