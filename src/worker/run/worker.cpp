#include "worker/run/worker.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <stdexcept>

#include "browser/browser.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "worker/failure_words.h"
#include "worker/launch/profile_browser.h"
#include "worker/page/chat_page.h"
#include "worker/page/page_snapshot.h"
#include "worker/run_failure.h"
#include "worker/settings/prompt_order.h"
#include "worker/stop_wait.h"

namespace marlowen {

namespace {

// The run's output folder as an absolute path; empty (the working folder) as well.
std::string absolute_folder(const std::string& folder) {
  return std::filesystem::absolute(folder.empty() ? "." : folder).lexically_normal().string();
}

}  // namespace

Worker::Worker(RunParams ui_params, PageProfile profile, LogQueue& log_q, StopFlag& stop_event,
               StatQueue& stat_q, std::filesystem::path log_file)
    : ui_params_(std::move(ui_params)),
      log_(log_q, std::move(log_file)),
      stop_event_(stop_event),
      stat_q_(stat_q),
      profile_(std::move(profile)),
      page_pause_(ui_params_, log_, stat_q) {
  ui_params_.output_dir = absolute_folder(ui_params_.output_dir);
  if (const char* expiry = std::getenv(CLAIM_EXPIRY_FOR_TESTING_ENV)) {
    claim_expiry_for_testing_ = std::max<int64_t>(0, parse_whole_number(expiry).value_or(0));
  }
  log_.create_file();
}

Worker::~Worker() = default;

// --- totals ---

void Worker::stat(int64_t rounds_inc, int64_t saved_inc) {
  total_rounds_ += rounds_inc;
  total_saved_ += saved_inc;
  stat_q_.push(Totals{total_rounds_, total_saved_});
}

// --- the run ---

void Worker::use_browser_executable(std::filesystem::path executable) {
  browser_executable_ = std::move(executable);
}

void Worker::wait_for_person(std::shared_ptr<ResumeRequests> resume) {
  resume_ = std::move(resume);
}

void Worker::continue_run(RunProgress& progress) {
  progress_ = &progress;
}

const std::vector<std::shared_ptr<browser::Page>>& Worker::test_tabs() const {
  static const std::vector<std::shared_ptr<browser::Page>> NONE;
  return tabs_ ? tabs_->pages() : NONE;
}

Task<void> Worker::run_async() {
  check_output_folder(ui_params_.output_dir);
  co_await open_capture_store();
  co_await open_plan();
  if (progress_->plan && progress_->plan->done()) {
    // Nothing left to collect: no browser is started.
    say_plan_done();
    co_return;
  }
  check_profile_browser_can_start(browser_executable_);
  tasks_ = std::make_unique<TaskScope>(co_await asio::this_coro::executor);
  round_context_.emplace(
      RoundContext{ui_params_, profile_, *tasks_, stop_event_, log_, stat_q_, winding_down_});
  log("[INFO] 启动浏览器（首次可能需要登录一次豆包）…");

  std::exception_ptr failure;
  bool loops_ran = false;
  try {
    browser_ = co_await launch_profile_browser(*tasks_, browser_executable_);
    co_await open_tabs(*browser_);
    loops_ran = true;
    co_await run_page_loops();
  } catch (...) {
    failure = std::current_exception();
  }

  const bool cancelled = is_cancellation(failure);
  if (cancelled) {
    // The program is closing: close the browser the quick way, Browser.close, which
    // lets it save its profile; stop() below makes sure it is gone.
    co_await asio::this_coro::reset_cancellation_state();
    winding_down_ = true;
    if (browser_) co_await close_quietly(*browser_);
  } else if (loops_ran) {
    // A failed loop means the browser is likely gone: nothing worth waiting for. The
    // pictures of a browser that went are still worth their wait: their bodies are in
    // hand or fail at once.
    if (!failure) co_await drain_captures();
    co_await close_browser(*browser_, failure);
    if (!failure && browser_lost_)
      failure = std::make_exception_ptr(std::runtime_error(BROWSER_GONE_TEXT));
  }
  if (browser_) browser_->stop();
  co_await end_run_tasks();
  tabs_.reset();
  browser_.reset();
  if (failure) std::rethrow_exception(failure);
}

Task<void> Worker::close_browser(browser::Browser& browser, std::exception_ptr& failure) {
  // A browser that has gone, or is going with every tab closed (its window was closed
  // or it was told to end), was not closed by this run.
  if (!browser.is_connected() || tabs_->all_closed()) {
    log(std::string("[WARN] ") + BROWSER_GONE_TEXT + "，并非由本程序关闭。");
    co_return;
  }
  std::string close_error;
  try {
    co_await browser.close();
    log("[DONE] 浏览器关闭。");
    co_return;
  } catch (const browser::BrowserError& e) {
    close_error = browser_failure_words(e);
  } catch (...) {
    failure = std::current_exception();
    co_return;
  }
  // The rounds are over: a browser that will not close is ended by force, and the run
  // keeps the outcome of its loops.
  browser.stop();
  log(BROWSER_ENDED_BY_FORCE_TEXT + close_error);
}

Task<void> Worker::end_run_tasks() {
  // Nothing the run started outlives it: scroll tasks, late capture handlers, abandoned
  // loops and the browser connection all end here. They refer to this worker, so this
  // waits for every one of them, also when the run itself is being cancelled (a picture
  // being converted then finishes its conversion and is dropped).
  co_await tasks_->end_all();
}

Task<void> run_worker_attempt(const RunParams& params, const PageProfile& profile, LogQueue& log_q,
                              StopFlag& stop_event, StatQueue& stat_q,
                              const std::filesystem::path& log_file, RunProgress& progress,
                              std::filesystem::path browser_executable,
                              std::shared_ptr<ResumeRequests> resume) {
  // On the heap: a frame holding the worker itself is large enough to take asio's aligned
  // allocation, which GCC 12 misreports as a mismatched delete.
  auto worker = std::make_unique<Worker>(params, profile, log_q, stop_event, stat_q, log_file);
  worker->use_browser_executable(std::move(browser_executable));
  if (resume) worker->wait_for_person(std::move(resume));
  worker->continue_run(progress);
  std::exception_ptr failure;
  try {
    co_await worker->run_async();
  } catch (...) {
    failure = std::current_exception();
  }
  worker->close();
  if (failure) std::rethrow_exception(failure);
}

Task<void> Worker::open_capture_store() {
  store_ = std::make_unique<CaptureStore>(
      ui_params_, [this](const std::string& line) { log(line); },
      [this](const StatusEvent& event) {
        const auto* written = std::get_if<PictureSaved>(&event);
        if (written != nullptr && !written->upgraded) stat(0, 1);
        stat_q_.push(event);
        if (written != nullptr && !written->upgraded) count_plan_picture(written->round_no);
      },
      monotonic_seconds, profile_.image_url_markers);
  co_await store_->open();
}

AttemptFn worker_attempts(PageProfile profile, std::shared_ptr<ResumeRequests> resume) {
  return [profile = std::move(profile), resume = std::move(resume)](
             const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
             const std::filesystem::path& log_file, RunProgress& progress) {
    return run_worker_attempt(params, profile, log_q, stop_event, stat_q, log_file, progress, {},
                              resume);
  };
}

PermanentFailure refused_selector_failure(const std::string& refusal,
                                          const std::string& profile_file) {
  const std::string profile =
      profile_file.empty() ? "内置" : std::filesystem::absolute(profile_file).string();
  return PermanentFailure(refusal + "（页面配置：" + profile + "）");
}

Task<void> Worker::open_tabs(browser::Browser& browser) {
  tabs_ = std::make_unique<RunTabs>(
      browser, *tasks_, stop_event_, log_, ui_params_.start_url,
      [this](const std::string& label, std::shared_ptr<browser::Response> resp) {
        take_response(label, std::move(resp));
      });
  const int64_t count = std::max<int64_t>(1, ui_params_.concurrency);
  for (int64_t k = 1; k <= count; ++k) {
    const std::string label = co_await tabs_->open_next();
    PageState& state = page_states_[label];
    state = PageState{};
    state.round_out = ui_params_.output_dir;
    state.max_save_per_round = ui_params_.max_save_per_round;
    log("[INFO] 页签 " + std::to_string(k) + "/" + std::to_string(count) + " 就绪");
    stat_q_.push(TabReady{label});
  }
}

Task<void> Worker::snapshot_tab(size_t index) {
  const std::string label = tab_label(index);
  const auto saved = co_await save_page_snapshot(*tabs_->pages().at(index), SNAPSHOT_DIR, label);
  if (saved) log("[INFO " + label + "] 页面快照已保存：" + saved->string());
}

void Worker::take_response(const std::string& label, std::shared_ptr<browser::Response> resp) {
  capture_tasks_.push_back(tasks_->spawn(on_response_common(label, std::move(resp))));
  std::erase_if(capture_tasks_, [](const TaskHandle& t) { return t.done(); });
}

Task<void> Worker::run_page_loops() {
  std::vector<TaskHandle> loops;
  for (size_t i = 0; i < tabs_->pages().size(); ++i) loops.push_back(tasks_->spawn(page_loop(i)));
  // Wait for every loop, but leave at the first one that fails.
  for (;;) {
    bool all_done = true;
    for (const auto& loop : loops) {
      if (loop.done() && loop.error()) std::rethrow_exception(loop.error());
      all_done = all_done && loop.done();
    }
    if (all_done) co_return;
    const auto pending =
        std::find_if(loops.begin(), loops.end(), [](const TaskHandle& t) { return !t.done(); });
    TaskHandle next = *pending;
    // Re-check the others as soon as any loop ends, so a failure is seen at once.
    while (!co_await next.wait_for(Millis(200))) {
      if (std::any_of(loops.begin(), loops.end(),
                      [](const TaskHandle& t) { return t.done() && t.error(); })) {
        break;
      }
    }
  }
}

std::string Worker::next_prompt(int64_t index) const {
  return pick_prompt(ui_params_.prompts, ui_params_.mode, index);
}

bool Worker::browser_gone() const {
  return !winding_down_ && browser_ && !browser_->is_connected();
}

Task<void> Worker::page_loop(size_t index) {
  std::exception_ptr failure;
  try {
    co_await run_rounds_of_tab(index);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Every tab meets the browser's end at once: the run says it once, after the loops.
  if (is_cancellation(failure) || !browser_gone()) std::rethrow_exception(failure);
  browser_lost_ = true;
}

Task<void> Worker::run_rounds_of_tab(size_t index) {
  const std::string label = tab_label(index);
  const int64_t rounds_limit = ui_params_.max_rounds;
  const auto limit_reached = [&] {
    return rounds_limit > 0 && progress_->rounds_counted() >= rounds_limit;
  };
  for (;;) {
    if (stop_event_.is_set()) co_return;
    if (limit_reached()) co_return;
    if (!progress_->plan) {
      const int64_t round_no = ++progress_->rounds_begun;
      const std::string prompt = next_prompt(round_no - 1);
      if (!co_await round_of_tab(index, round_no, prompt)) co_return;
    } else if (!co_await planned_round_of_tab(index)) {
      co_return;
    }
    if (stop_event_.is_set()) co_return;
    // After the last round a rest would only keep the browser open for nothing.
    if (limit_reached()) co_return;
    if (progress_->plan && progress_->plan->done()) continue;  // the next look ends the run
    if (ui_params_.interval > 0) {
      log("[INFO " + label + "] 休息 " + std::to_string(ui_params_.interval) + "s 后继续…");
      stat_q_.push(
          tab_activity(label, TabActivity::Kind::kResting, seconds_to_wait(ui_params_.interval)));
      browser::Page& page = *tabs_->pages().at(index);
      const Millis rest = seconds_to_wait(ui_params_.interval);
      if (!progress_->plan) {
        co_await wait_unless_stopped(page, rest, stop_event_);
      } else {
        // A plan that another tab's round completes ends the rest too.
        co_await run_unless_stopped(*tasks_, wait_unless_stopped(page, rest, plan_done_),
                                    stop_event_);
      }
    }
  }
}

Task<bool> Worker::round_of_tab(size_t index, int64_t round_no, const std::string& prompt) {
  const std::string label = tab_label(index);
  if (trim(prompt).empty()) {
    log("[WARN " + label + "] 提示词为空，跳过。");
    co_return true;
  }
  // The round has its number (the tabs take theirs in turn, before any wait): it waits
  // for the page to let it prompt.
  if (!co_await wait_page_allows(index)) co_return false;
  std::exception_ptr round_failure;
  RoundResult result;
  try {
    result = co_await run_prompt_round(*round_context_, tabs_->pages().at(index),
                                       page_states_.at(label), prompt, round_no, label);
  } catch (...) {
    round_failure = std::current_exception();
  }
  if (!round_failure) {
    if (co_await take_reading(index, result.page, result.saved > 0) && result.saved == 0) {
      refuse_round(round_no, label);
      // The page said why nothing came: not weighed as a round without pictures.
      store_->end_round(page_states_.at(label), label);
      co_return true;
    }
    stat(1, 0);  // its pictures were counted as they were saved
  }
  if (round_failure) {
    // A failure while the run winds up is the closing browser, not a fault of the round.
    if (is_cancellation(round_failure) || winding_down_) std::rethrow_exception(round_failure);
    if (browser_gone()) {
      stat_q_.push(RunFailed{label});  // a round ended, as the rounds bar counts them
      std::rethrow_exception(round_failure);
    }
    // A refused selector stays refused in every later round and attempt: the profile
    // needs mending.
    if (holds_failure<RefusedSelector>(round_failure)) {
      throw refused_selector_failure(failure_text(round_failure), ui_params_.page_profile);
    }
    if (holds_failure<StoppedBeforeSubmit>(round_failure)) {
      log("[ROUND " + std::to_string(round_no) + " " + label + "] 已停止，提示词未提交。");
      // Nothing was asked: the round is not weighed as one without pictures.
      store_->end_round(page_states_.at(label), label);
      co_return false;
    }
    // A round the page stopped (a sign-in wall over the input) is the page's state, not a
    // failure of the browser.
    const PageReading reading =
        co_await look_at_page(*tasks_, tabs_->pages().at(index), profile_, false, prompt);
    if (reading.condition == PageCondition::kNeedsPerson) {
      co_await take_reading(index, reading);
      refuse_round(round_no, label);
      store_->end_round(page_states_.at(label), label);
      co_return true;
    }
    stat_q_.push(RunFailed{label});
    log("[ERROR " + label + "] 本轮异常：" + failure_words(round_failure));
    // A run that is stopping takes no snapshot and opens no new tab: the browser closes next.
    if (stop_event_.is_set()) co_return false;
    co_await snapshot_tab(index);
    auto page = co_await tabs_->recover(index);
    co_await wait_unless_stopped(*page, FAILED_ROUND_PAUSE, stop_event_);
  }
  store_->end_round(page_states_.at(label), label,
                    [this, index](const RoundPictures& pictures) { weigh_round(index, pictures); });
  co_return true;
}

void Worker::weigh_round(size_t index, const RoundPictures& pictures) {
  const std::string label = tab_label(index);
  const std::optional<std::string> warning = picture_drought_.round_ended(label, pictures);
  if (!warning) return;
  stat_q_.push(PictureWarning{label, *warning});
  log(warning->empty() ? pictures_back_line(label) : *warning);
  // The page as it was when the warning came, for the user to see what it shows.
  // The scope owns the task and ends it with the run.
  if (!warning->empty()) tasks_->spawn(snapshot_tab(index));
}

Task<void> Worker::drain_captures() {
  if (co_await store_->wait_idle_for(CAPTURE_DRAIN_TIMEOUT)) co_return;
  stat_q_.push(PicturesLost{static_cast<int64_t>(store_->in_flight())});
  log("[WARN] 关闭浏览器前仍有 " + std::to_string(store_->in_flight()) +
      " 张图片未处理完，已放弃。");
  // Each one given up counts in its round's tally as unreadable (读取失败).
  for (auto& task : capture_tasks_) task.cancel();
}

Task<void> Worker::on_response_common(std::string label, std::shared_ptr<browser::Response> resp) {
  const auto found = page_states_.find(label);
  if (found == page_states_.end()) co_return;
  co_await store_->on_response(found->second, std::move(label), std::move(resp));
}

}  // namespace marlowen
