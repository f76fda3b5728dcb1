#include "worker/supervision/browser_session.h"

#include <boost/asio/this_coro.hpp>

#include "worker/failure_words.h"
#include "worker/launch/profile_browser.h"
#include "worker/run_failure.h"

namespace marlowen {

namespace {

// Closes the browser after the job, and says how the session ended. `failure` is the
// job's; a failure that came of the user closing the browser is no failure of the session.
Task<void> close_after_job(browser::Browser& browser, const RunTabs& tabs, const RunLog& log,
                           std::exception_ptr& failure) {
  if (!browser.is_connected() || tabs.all_closed()) {
    log.write("[INFO] 浏览器已被关闭。");
    if (holds_failure<browser::BrowserError>(failure)) failure = nullptr;
    co_return;
  }
  try {
    co_await browser.close();
    log.write("[DONE] 浏览器关闭。");
  } catch (const browser::BrowserError& e) {
    log.write(BROWSER_ENDED_BY_FORCE_TEXT + browser_failure_words(e));
  }
}

}  // namespace

Task<void> run_browser_session(RunParams params, LogQueue& log_q, StopFlag& stop,
                               std::filesystem::path log_file,
                               std::filesystem::path browser_executable, RunTabs::ResponseSink sink,
                               SessionJob job) {
  const RunLog log(log_q, std::move(log_file));
  log.create_file();
  check_profile_browser_can_start(browser_executable);
  TaskScope tasks(co_await asio::this_coro::executor);
  log.write(browser_start_line());

  std::shared_ptr<browser::Browser> browser;
  std::unique_ptr<RunTabs> tabs;  // outlives the browser: its handlers refer to it
  std::exception_ptr failure;
  try {
    browser = co_await launch_profile_browser(tasks, browser_executable);
    tabs = std::make_unique<RunTabs>(*browser, tasks, stop, log, params.start_url, sink,
                                     RunTabs::SinkFrom::kFirstLoad);
    co_await tabs->open_next();
    SessionTab tab{*browser, tabs->pages().front(), log, stop, tasks};
    co_await job(tab);
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) {
    co_await asio::this_coro::reset_cancellation_state();
    if (browser) co_await close_quietly(*browser);
  } else if (tabs) {
    co_await close_after_job(*browser, *tabs, log, failure);
  }
  if (browser) browser->stop();
  co_await tasks.end_all();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace marlowen
