#include "worker/worker.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "browser/browser.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/timestamps.h"
#include "library/picture_names.h"
#include "worker/chat_page.h"
#include "worker/log_file.h"
#include "worker/packaged_browser.h"
#include "worker/profile_prefs.h"
#include "worker/prompt_order.h"
#include "worker/run_failure.h"
#include "worker/stop_wait.h"

namespace marlowen {

Millis seconds_to_wait(int64_t seconds) {
  return Millis(std::clamp<int64_t>(seconds, 0, LONGEST_WAIT_SEC) * 1000);
}

Worker::Worker(RunParams ui_params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
               std::filesystem::path log_file)
    : ui_params_(std::move(ui_params)),
      log_q_(log_q),
      stop_event_(stop_event),
      stat_q_(stat_q),
      log_file_(std::move(log_file)) {
  // No restart can mend a log file that cannot be opened.
  try {
    ensure_dir(log_file_.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    throw PermanentFailure("cannot open log file " + log_file_.string() + ": " +
                           e.code().message());
  }
  fh_.open(log_file_, std::ios::app | std::ios::binary);
  if (!fh_) throw PermanentFailure("cannot open log file " + log_file_.string());
}

Worker::~Worker() = default;

// --- log, stat, close ---

void Worker::log(const std::string& msg) {
  log_q_.push(msg);
  write_logfile(msg);
}

void Worker::write_logfile(const std::string& line) {
  if (!fh_.is_open()) return;
  fh_ << log_file_text(line, log_line_stamp());
  fh_.flush();
  fh_.clear();  // a failed write is ignored; the line has reached the queue
}

void Worker::stat(int64_t rounds_inc, int64_t saved_inc) {
  total_rounds_ += rounds_inc;
  total_saved_ += saved_inc;
  stat_q_.push(Totals{total_rounds_, total_saved_});
}

void Worker::close() {
  fh_.close();
  fh_.clear();
}

// --- the run ---

void Worker::use_browser_executable(std::filesystem::path executable) {
  browser_executable_ = std::move(executable);
}

Task<void> Worker::run_async() {
  setup_packaged_browser_env();
  check_output_folder(ui_params_.output_dir);
  open_capture_store();
  check_browser_found(browser_executable_);
  // A live browser's profile is not ours to start on, nor its preferences ours to rewrite.
  check_profile_free(PROFILE_DIR);
  tasks_ = std::make_unique<TaskScope>(co_await asio::this_coro::executor);
  log("[INFO] 启动浏览器（首次可能需要登录一次豆包）…");

  std::shared_ptr<browser::Browser> browser;
  std::exception_ptr failure;
  bool loops_ran = false;
  try {
    browser::LaunchOptions options;
    options.user_data_dir = PROFILE_DIR;
    options.extra_args = {"--disable-blink-features=AutomationControlled"};
    options.executable = browser_executable_;
    mark_profile_exit_clean(PROFILE_DIR);
    browser = co_await browser::Browser::launch(*tasks_, options);
    browser_ = browser.get();
    co_await open_tabs(*browser);
    loops_ran = true;
    co_await run_page_loops(pages_);
  } catch (...) {
    failure = std::current_exception();
  }

  const bool cancelled = is_cancellation(failure);
  if (cancelled) {
    // The program is closing: close the browser the quick way, Browser.close, which
    // lets it save its profile; stop() below makes sure it is gone.
    co_await asio::this_coro::reset_cancellation_state();
    winding_down_ = true;
    if (browser) co_await close_quietly(*browser);
  } else if (loops_ran) {
    // A failed loop means the browser is likely gone: nothing worth waiting for.
    if (!failure) co_await drain_captures();
    co_await close_browser(*browser, failure);
  }
  if (browser) browser->stop();
  browser_ = nullptr;
  pages_.clear();
  co_await end_run_tasks();
  if (failure) std::rethrow_exception(failure);
}

Task<void> Worker::close_quietly(browser::Browser& browser) {
  try {
    co_await browser.close();
  } catch (...) {
    // Already gone, or cancelled again: stop() ends it either way.
  }
}

Task<void> Worker::close_browser(browser::Browser& browser, std::exception_ptr& failure) {
  // A browser that has gone, or is going with every tab closed (its window was closed
  // or it was told to end), was not closed by this run.
  const bool tabs_gone =
      !pages_.empty() &&
      std::all_of(pages_.begin(), pages_.end(), [](const auto& p) { return p->is_closed(); });
  if (!browser.is_connected() || tabs_gone) {
    log("[WARN] 浏览器已意外退出，并非由本程序关闭。");
    co_return;
  }
  std::string close_error;
  try {
    co_await browser.close();
    log("[DONE] 浏览器关闭。");
    co_return;
  } catch (const browser::BrowserError& e) {
    close_error = e.what();
  } catch (...) {
    failure = std::current_exception();
    co_return;
  }
  // The rounds are over: a browser that will not close is ended by force, and the run
  // keeps the outcome of its loops.
  browser.stop();
  log("[WARN] 浏览器未能正常关闭，已强制结束：" + close_error);
}

Task<void> Worker::end_run_tasks() {
  // Nothing the run started outlives it: scroll tasks, late capture handlers, abandoned
  // loops and the browser connection all end here. They refer to this worker, so this
  // waits for every one of them, also when the run itself is being cancelled (a picture
  // being converted then finishes its conversion and is dropped).
  for (;;) {
    co_await asio::this_coro::reset_cancellation_state();
    tasks_->cancel_all();
    bool joined = false;
    try {
      co_await tasks_->join();
      joined = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    if (joined) co_return;
  }
}

Task<void> run_worker_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                              StatQueue& stat_q, const std::filesystem::path& log_file,
                              std::filesystem::path browser_executable) {
  // On the heap: a frame holding the worker itself is large enough to take asio's aligned
  // allocation, which GCC 12 misreports as a mismatched delete.
  auto worker = std::make_unique<Worker>(params, log_q, stop_event, stat_q, log_file);
  worker->use_browser_executable(std::move(browser_executable));
  std::exception_ptr failure;
  try {
    co_await worker->run_async();
  } catch (...) {
    failure = std::current_exception();
  }
  worker->close();
  if (failure) std::rethrow_exception(failure);
}

void Worker::open_capture_store() {
  store_ = std::make_unique<CaptureStore>(
      ui_params_, [this](const std::string& line) { log(line); },
      [this](const StatusEvent& event) {
        const auto* written = std::get_if<PictureSaved>(&event);
        if (written != nullptr && !written->upgraded) stat(0, 1);
        stat_q_.push(event);
      });
}

Task<void> Worker::open_tabs(browser::Browser& browser) {
  const int64_t count = std::max<int64_t>(1, ui_params_.concurrency);
  for (int64_t k = 1; k <= count; ++k) {
    const std::string label = "p" + std::to_string(k);
    auto page = co_await open_tab(browser, label);
    PageState& state = page_states_[label];
    state = PageState{};
    state.round_out = ui_params_.output_dir;
    state.max_save_per_round = ui_params_.max_save_per_round;
    pages_.push_back(page);
    log("[INFO] 页签 " + std::to_string(k) + "/" + std::to_string(count) + " 就绪");
  }
}

Task<std::shared_ptr<browser::Page>> Worker::open_tab(browser::Browser& browser,
                                                      const std::string& label,
                                                      std::shared_ptr<browser::Page> replaced) {
  // Not a conditional expression: GCC 12 ends the result of a co_await in one too early.
  std::shared_ptr<browser::Page> page;
  if (replaced) {
    page = co_await browser.replace_page(std::move(replaced));
  } else {
    page = co_await browser.new_page();
  }
  page->on_dialog([this, label](const std::string& type, const std::string& message) {
    log("[WARN " + label + "] 页面弹出对话框（" + type + "）：" + message + "，已自动关闭。");
  });
  co_await page->goto_url(ui_params_.start_url);
  try {
    // A Stop ends the wait too: the tab is not used for another round then.
    co_await run_unless_stopped(*tasks_, page->wait_for_network_idle(NETWORK_IDLE_TIMEOUT),
                                stop_event_);
  } catch (const browser::BrowserError&) {
    // A page that never goes quiet is used all the same.
  }
  page->on_response([this, label](std::shared_ptr<browser::Response> resp) {
    if (capture_open(label) && is_picture_response(*resp) &&
        picture_drought_.picture_received(label)) {
      stat_q_.push(PictureWarning{label, ""});
      log(pictures_back_line(label));
    }
    capture_tasks_.push_back(tasks_->spawn(on_response_common(label, std::move(resp))));
    std::erase_if(capture_tasks_, [](const TaskHandle& t) { return t.done(); });
  });
  co_return page;
}

Task<std::shared_ptr<browser::Page>> Worker::recover_tab(std::shared_ptr<browser::Page> page,
                                                         int64_t page_idx,
                                                         const std::string& label) {
  if (co_await page->responds_within(TAB_RESPONSE_WAIT) || stop_event_.is_set()) co_return page;
  log("[WARN " + label + "] 页签已崩溃或无响应，重新打开页签…");
  auto fresh = co_await open_tab(*browser_, label, std::move(page));
  pages_[static_cast<size_t>(page_idx)] = fresh;
  log("[INFO " + label + "] 页签已重新打开。");
  co_return fresh;
}

Task<void> Worker::run_page_loops(const std::vector<std::shared_ptr<browser::Page>>& pages) {
  round_counter_ = 0;
  std::vector<TaskHandle> loops;
  for (size_t i = 0; i < pages.size(); ++i) {
    loops.push_back(tasks_->spawn(page_loop(pages[i], static_cast<int64_t>(i))));
  }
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

std::string Worker::next_prompt(int64_t index) {
  return pick_prompt(ui_params_.prompts, prompt_mode(ui_params_.mode), index);
}

Task<void> Worker::page_loop(std::shared_ptr<browser::Page> page, int64_t page_idx) {
  const std::string label = "p" + std::to_string(page_idx + 1);
  const int64_t rounds_limit = ui_params_.max_rounds;
  for (;;) {
    if (stop_event_.is_set()) co_return;
    if (rounds_limit > 0 && round_counter_ >= rounds_limit) co_return;
    const int64_t round_no = ++round_counter_;
    const std::string prompt = next_prompt(round_no - 1);
    if (trim(prompt).empty()) {
      log("[WARN " + label + "] 提示词为空，跳过。");
    } else {
      std::exception_ptr round_failure;
      try {
        co_await run_one_round(page, prompt, round_no, label);
        stat(1, 0);  // its pictures were counted as they were saved
      } catch (...) {
        round_failure = std::current_exception();
      }
      if (round_failure) {
        // A failure while the run winds up is the closing browser, not a fault of the round.
        if (is_cancellation(round_failure) || winding_down_) {
          std::rethrow_exception(round_failure);
        }
        if (holds_failure<StoppedBeforeSubmit>(round_failure)) {
          log("[ROUND " + std::to_string(round_no) + " " + label + "] 已停止，提示词未提交。");
          co_return;
        }
        stat_q_.push(RunFailed{label});
        log("[ERROR " + label + "] 本轮异常：" + failure_text(round_failure));
        // A run that is stopping opens no new tab: the browser closes next.
        if (stop_event_.is_set()) co_return;
        page = co_await recover_tab(std::move(page), page_idx, label);
        co_await wait_unless_stopped(*page, FAILED_ROUND_PAUSE, stop_event_);
      }
      if (picture_drought_.round_ended(label)) {
        stat_q_.push(PictureWarning{label, no_picture_warning(label)});
        log(no_picture_warning(label));
      }
    }
    if (stop_event_.is_set()) co_return;
    // After the last round a rest would only keep the browser open for nothing.
    if (rounds_limit > 0 && round_counter_ >= rounds_limit) co_return;
    if (ui_params_.interval > 0) {
      log("[INFO " + label + "] 休息 " + std::to_string(ui_params_.interval) + "s 后继续…");
      stat_q_.push(
          tab_activity(label, TabActivity::Kind::resting, seconds_to_wait(ui_params_.interval)));
      co_await wait_unless_stopped(*page, seconds_to_wait(ui_params_.interval), stop_event_);
    }
  }
}

Task<void> Worker::drain_captures() {
  if (co_await store_->wait_idle_for(CAPTURE_DRAIN_TIMEOUT)) co_return;
  stat_q_.push(PicturesLost{static_cast<int64_t>(store_->in_flight())});
  log("[WARN] 关闭浏览器前仍有 " + std::to_string(store_->in_flight()) +
      " 张图片未处理完，已放弃。");
  for (auto& task : capture_tasks_) task.cancel();
}

Task<void> Worker::on_response_common(std::string label, std::shared_ptr<browser::Response> resp) {
  const auto found = page_states_.find(label);
  if (found == page_states_.end()) co_return;
  co_await store_->on_response(found->second, std::move(label), std::move(resp));
}

bool Worker::capture_open(const std::string& label) const {
  const auto found = page_states_.find(label);
  return found != page_states_.end() && found->second.active;
}

// --- a round ---

void Worker::reset_page_state(PageState& state, int64_t round_no, std::filesystem::path round_out,
                              std::string prompt) {
  state = PageState{true,
                    round_no,
                    std::move(round_out),
                    monotonic_seconds(),
                    {},
                    std::make_shared<std::set<std::string>>(),
                    ui_params_.max_save_per_round,
                    std::move(prompt)};
}

Task<int64_t> Worker::run_one_round(std::shared_ptr<browser::Page> page, std::string prompt_text,
                                    int64_t round_no, std::string page_label) {
  const std::filesystem::path output_dir = ui_params_.output_dir;
  const std::filesystem::path date_dir = ensure_dir(output_dir) / today_str();
  const std::filesystem::path round_dir = ensure_dir(date_dir) / round_folder_name(round_no);
  ensure_dir(round_dir);

  PageState& state = page_states_.at(page_label);
  reset_page_state(state, round_no, round_dir, prompt_text);

  const std::string tag = "[ROUND " + std::to_string(round_no) + " " + page_label + "] ";
  log("\n" + tag + "提示词：" + prompt_text);
  log(tag + "保存目录：" + round_dir.string());

  // Until the prompt is submitted, a Stop ends the round at once: nothing is submitted.
  if (!co_await run_unless_stopped(*tasks_, submit_prompt(page, prompt_text), stop_event_)) {
    throw StoppedBeforeSubmit();
  }
  log(tag + "已提交，监听 " + std::to_string(ui_params_.wait_after_submit) + " 秒…");
  stat_q_.push(tab_activity(page_label, TabActivity::Kind::listening,
                            seconds_to_wait(ui_params_.wait_after_submit), round_no, prompt_text));

  TaskHandle scroller = tasks_->spawn(auto_scroll_during_round(page, state));
  co_await page->wait_for_timeout(seconds_to_wait(ui_params_.wait_after_submit));
  state.active = false;
  if (!co_await scroller.wait_for(SCROLL_TASK_GRACE)) {
    scroller.cancel();
    co_await scroller.wait();
  }

  const auto count = static_cast<int64_t>(state.saved_by_hash_round.size());
  log(tag + "本轮保存画面数：" + std::to_string(count));
  co_return count;
}

Task<void> Worker::submit_prompt(std::shared_ptr<browser::Page> page, std::string text) {
  auto input = co_await find_prompt_input(*page);
  if (!input) {
    const std::string reason = co_await why_no_prompt_input(*page, TAB_RESPONSE_WAIT);
    throw std::runtime_error(reason);
  }
  co_await input->click();
  co_await enter_prompt(*page, *input, text);
  if (!co_await click_submit(*page, stop_event_)) {
    throw std::runtime_error("未能提交提示词：提交按钮与回车均失败。");
  }
}

Task<void> Worker::enter_prompt(browser::Page& page, browser::Element& input,
                                const std::string& text) {
  bool typed = false;
  try {
    co_await input.fill("");
    co_await input.type(text, TYPING_KEY_DELAY);
    typed = true;
  } catch (const browser::BrowserError&) {
    // The element refused: type with the keyboard into whatever has the focus.
  }
  if (!typed) co_await page.keyboard_type(text, TYPING_KEY_DELAY);
}

Task<void> Worker::auto_scroll_during_round(std::shared_ptr<browser::Page> page, PageState& state) {
  try {
    for (size_t step = 0; state.active; ++step) {
      const double fraction = SCROLL_PATTERN_POS[step % SCROLL_PATTERN_POS.size()];
      co_await page->evaluate(SCROLL_TO_FRACTION_SCRIPT, fraction);
      co_await page->wait_for_timeout(Millis(SCROLL_EVERY_MS));
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (is_cancellation(error) || winding_down_) throw;
    log("[WARN] 自动滚动异常：" + failure_text(error));
  }
}

}  // namespace marlowen
