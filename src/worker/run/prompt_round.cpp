#include "worker/run/prompt_round.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/picture_names.h"
#include "worker/failure_words.h"
#include "worker/page/chat_page.h"
#include "worker/page/picture_elements.h"
#include "worker/run/picture_opening.h"
#include "worker/run/round_scroll.h"
#include "worker/run/run_tabs.h"
#include "worker/stop_wait.h"

namespace marlowen {

namespace {

// How often a held folder call looks whether the test has let it go.
constexpr std::chrono::milliseconds HOLD_POLL_PERIOD{50};

// Blocks while the file that HOLD_FOLDER_CALLS_FOR_TESTING_ENV names exists.
void hold_folder_calls_for_testing() {
  const char* hold = std::getenv(HOLD_FOLDER_CALLS_FOR_TESTING_ENV);
  if (hold == nullptr) return;
  std::error_code ignored;
  while (std::filesystem::exists(hold, ignored)) std::this_thread::sleep_for(HOLD_POLL_PERIOD);
}

// The round's folder, {output folder}/{date}/{round folder}, made when missing.
std::filesystem::path make_round_dir(const std::filesystem::path& output_dir, int64_t round_no) {
  hold_folder_calls_for_testing();
  const std::filesystem::path date_dir = ensure_dir(output_dir) / today_str();
  return ensure_dir(ensure_dir(date_dir) / round_folder_name(round_no));
}

void reset_page_state(PageState& state, const RunParams& params, int64_t round_no,
                      std::filesystem::path round_out, const std::string& prompt) {
  state = PageState{true,
                    round_no,
                    std::move(round_out),
                    monotonic_seconds(),
                    std::make_shared<std::map<size_t, SavedMeta>>(),
                    std::make_shared<std::set<std::string>>(),
                    params.max_save_per_round,
                    prompt,
                    std::make_shared<RoundTally>()};
}

// Types `text` into `input`, or, when the element refuses, with the keyboard into
// whatever has the focus.
Task<void> enter_prompt(browser::Page& page, browser::Element& input, const std::string& text) {
  bool typed = false;
  try {
    co_await input.fill("");
    co_await input.type(text, TYPING_KEY_DELAY);
    typed = true;
  } catch (const browser::BrowserError&) {
    // The element refused: the keyboard below.
  }
  if (!typed) co_await page.keyboard_type(text, TYPING_KEY_DELAY);
}

// The page's height and the window's, as PAGE_EXTENT_SCRIPT gives them.
struct PageExtent {
  int64_t height = 0;
  int64_t view = 0;
};

Task<PageExtent> page_extent(browser::Page& page) {
  const boost::json::value extent = co_await page.evaluate(PAGE_EXTENT_SCRIPT);
  const auto* pair = extent.if_array();
  if (pair == nullptr || pair->size() != 2 || !pair->at(0).is_number() ||
      !pair->at(1).is_number()) {
    throw std::runtime_error("页面没有给出高度");
  }
  co_return PageExtent{static_cast<int64_t>(pair->at(0).to_number<double>()),
                       static_cast<int64_t>(pair->at(1).to_number<double>())};
}

// The page's height as page_extent gives it; 0 when the page gives none (every part of
// it then counts as grown). Fails only when cancelled.
Task<int64_t> page_height_or_zero(browser::Page& page) {
  try {
    const PageExtent extent = co_await page_extent(page);
    co_return extent.height;
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
  }
  co_return 0;
}

// Marks the pictures the page shows before the answer (see picture_elements.h). A page
// that does not answer leaves them unmarked: every picture then counts as the answer's.
// Fails only when cancelled.
Task<void> mark_pictures_or_not(browser::Page& page) {
  try {
    co_await mark_pictures_before_answer(page);
  } catch (...) {
    if (is_cancellation(std::current_exception())) throw;
  }
}

// Finds the input, types `text` and submits it; sets `height_at_submit` to the page's
// height just before the submit (see page_height_or_zero). Throws when a step fails.
// Holds what it uses: a Stop may leave it to end after the round.
Task<void> submit_prompt(std::shared_ptr<browser::Page> page, std::string text,
                         const PageProfile& profile, const StopFlag& stop,
                         std::shared_ptr<int64_t> height_at_submit) {
  auto input = co_await find_prompt_input(*page, profile.input_selectors);
  if (!input) {
    const std::string reason = co_await why_no_prompt_input(*page, TAB_RESPONSE_WAIT);
    throw std::runtime_error(reason);
  }
  co_await input->click();
  co_await enter_prompt(*page, *input, text);
  *height_at_submit = co_await page_height_or_zero(*page);
  co_await mark_pictures_or_not(*page);
  co_await watch_page_answer(*page);  // what the page says from now on is its answer
  if (!co_await click_submit(*page, profile.submit_selectors, stop)) {
    throw std::runtime_error("未能提交提示词：提交按钮与回车均失败。");
  }
}

// While the tab's capture is open, so that every picture of the answer loads: brings each
// picture element of the answer that has not loaded into view, newest first; opens the
// pictures shown small (with open_pictures, through `opener`); and when neither is left,
// scrolls the page as RoundScroll plans, for a page `height_at_submit` high when the
// prompt was submitted, for what is no element of its own (a canvas, a virtualised list).
// A failure ends it, with a log line unless the tab has closed (the round's own failure
// says why then). Holds the tab and the opener: a cancelled round may leave it to end
// after the round.
Task<void> auto_scroll_during_round(const RoundContext& run, std::shared_ptr<browser::Page> page,
                                    const PageState& state, int64_t height_at_submit,
                                    std::shared_ptr<PictureOpener> opener) {
  try {
    RoundScroll plan(height_at_submit);
    while (state.active) {
      const std::optional<bool> visited =
          co_await bring_next_picture_into_view(*page, PICTURE_LOAD_WAIT);
      if (visited) continue;
      if (opener) {
        const bool opened = co_await opener->open_next();
        if (opened) continue;
      }
      const PageExtent extent = co_await page_extent(*page);
      co_await page->evaluate(SCROLL_TO_OFFSET_SCRIPT,
                              plan.next_offset(extent.height, extent.view));
      co_await page->wait_for_timeout(Millis(SCROLL_EVERY_MS));
    }
  } catch (...) {
    const auto error = std::current_exception();
    if (is_cancellation(error) || run.winding_down) throw;
    if (!page->is_closed()) run.log.write("[WARN] 自动滚动异常：" + failure_words(error));
  }
}

// Waits out the wait window of `wait` on `page`, looking at the page every
// PAGE_LOOK_PERIOD and at the end; a page that wants a person ends it early. Returns the
// last look's reading.
Task<PageReading> listen(const RoundContext& run, std::shared_ptr<browser::Page> page, Millis wait,
                         const std::string& prompt) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
    const bool last = left <= PAGE_LOOK_PERIOD;
    if (left > Millis(0)) co_await page->wait_for_timeout(std::min(left, PAGE_LOOK_PERIOD));
    const PageReading reading = co_await look_at_page(run.tasks, page, run.profile, last, prompt);
    if (last || reading.condition == PageCondition::kNeedsPerson) co_return reading;
  }
}

}  // namespace

Task<RoundResult> run_prompt_round(const RoundContext& run, std::shared_ptr<browser::Page> page,
                                   PageState& state, std::string prompt, int64_t round_no,
                                   std::string label) {
  const std::filesystem::path round_dir = make_round_dir(run.params.output_dir, round_no);
  reset_page_state(state, run.params, round_no, round_dir, prompt);

  const std::string tag = "[ROUND " + std::to_string(round_no) + " " + label + "] ";
  run.log.write("\n" + tag + "提示词：" + prompt);
  run.log.write(tag + "保存目录：" + round_dir.string());

  // Until the prompt is submitted, a Stop ends the round at once: nothing is submitted.
  const auto height_at_submit = std::make_shared<int64_t>(0);
  if (!co_await run_unless_stopped(
          run.tasks, submit_prompt(page, prompt, run.profile, run.stop, height_at_submit),
          run.stop)) {
    throw StoppedBeforeSubmit();
  }
  const int64_t wait_sec = run.params.wait_after_submit;
  run.log.write(tag + "已提交，监听 " + std::to_string(wait_sec) + " 秒…");
  run.stat_q.push(tab_activity(label, TabActivity::Kind::kListening, seconds_to_wait(wait_sec),
                               round_no, prompt));

  const auto opener =
      run.params.open_pictures
          ? std::make_shared<PictureOpener>(*page, run.profile, run.params, run.stop, state.active)
          : nullptr;
  TaskHandle scroller =
      run.tasks.spawn(auto_scroll_during_round(run, page, state, *height_at_submit, opener));
  const PageReading reading = co_await listen(run, page, seconds_to_wait(wait_sec), prompt);
  state.active = false;
  if (!co_await scroller.wait_for(SCROLL_TASK_GRACE)) {
    scroller.cancel();
    co_await scroller.wait();
  }
  if (opener && opener->opened() > 0) {
    run.log.write("[INFO r" + std::to_string(round_no) + " " + label + "] 打开小图 " +
                  std::to_string(opener->opened()) + " 张，取得原图 " +
                  std::to_string(opener->larger_copies()) + " 张");
  }

  const auto count = static_cast<int64_t>(state.saved_by_hash_round->size());
  run.log.write(tag + "本轮保存画面数：" + std::to_string(count));
  co_return RoundResult{count, reading};
}

}  // namespace marlowen
