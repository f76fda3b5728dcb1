// The worker: one browser run with its tabs, page loops, prompt rounds and capture.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/event_loop.h"
#include "common/sync_queue.h"
#include "worker/run_params.h"

namespace marlowen {

namespace browser {
class Browser;
class Element;
class Page;
class Response;
}  // namespace browser

// The most a capture handler that has passed its gates may still take once the run
// wants to close the browser: long enough for a slow 50 MB body, short enough that a
// stuck read cannot hold the run open.
inline constexpr Millis CAPTURE_DRAIN_TIMEOUT{30'000};
// Pause of a tab after a failed round.
inline constexpr Millis FAILED_ROUND_PAUSE{2000};
// How long a new tab may take to reach network idle before it is used anyway.
inline constexpr Millis NETWORK_IDLE_TIMEOUT{60'000};
// Time the scroll task gets to end by itself after the wait window.
inline constexpr Millis SCROLL_TASK_GRACE{2000};
// How long a tab whose round failed may take to run a one-line script before it counts
// as hung: a healthy tab answers within milliseconds, even while it loads.
inline constexpr Millis TAB_RESPONSE_WAIT{5000};
// Responses arriving this soon after a round's reset belong to the page, not the answer.
inline constexpr double EARLY_RESPONSE_GATE_SEC = 0.15;
// The browser profile, relative to the working folder: keeps the user's sign-in.
inline constexpr const char* PROFILE_DIR = "doubao-profile";

// Milliseconds of a duration given in whole seconds: negative counts as 0, and the
// product is capped far beyond any real wait instead of overflowing.
Millis seconds_to_wait(int64_t seconds);

// One saved file of the registry.
struct SavedMeta {
  std::filesystem::path path;  // where the file was first written; never changes
  int64_t area = 0;            // width x height of the picture the file now holds
  int64_t received_bytes = 0;  // length of the response body it was made from
  std::string format = "png";
  std::pair<int64_t, int64_t> size;  // (width, height)
};

// The state of one tab. Reset as a whole at the start of each of its rounds.
struct PageState {
  bool active = false;  // the tab's capture is open
  int64_t round_no = 0;
  std::filesystem::path round_out;
  double submit_t0 = 0.0;  // monotonic seconds at the round's reset
  std::map<std::string, SavedMeta> saved_by_hash_round;
  // Shared so that a capture handler keeps adding to the set of the round it started in.
  std::shared_ptr<std::set<std::string>> seen_urls_round =
      std::make_shared<std::set<std::string>>();
  int64_t max_save_per_round = 0;
};

// Owns one browser run (one attempt). Built, run once and closed on the background
// thread, inside that attempt's event loop; no other thread may call it. It shares the
// log queue, the status queue and the stop flag with the window, which owns them and
// must keep them alive for the worker's life. The worker owns the browser it starts,
// every task it spawns (all ended when run_async returns) and a small thread pool for
// picture work.
class Worker {
 public:
  // Creates the log file's folder and opens the log file for appending.
  // Throws std::filesystem::filesystem_error or std::runtime_error when either fails.
  Worker(RunParams ui_params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
         std::filesystem::path log_file);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // Puts `msg` on the log queue and appends it, stamped, to the log file. Never fails.
  void log(const std::string& msg);
  // Adds to the totals and puts the new totals on the status queue.
  void stat(int64_t rounds_inc = 0, int64_t saved_inc = 0);
  // Closes the log file; later log lines reach the queue only. Never fails.
  void close();

  // The whole run: browser start, tabs, page loops until the round limit or the stop
  // flag, browser close. Returns when every loop has ended and the browser is closed.
  // Throws when the browser or a tab cannot be started, when a page loop fails outside
  // a round, or when closing the browser fails. Cancelled, it stops the browser at once.
  Task<void> run_async();

  // One prompt round on `page`; returns how many pictures the tab newly saved.
  Task<int64_t> run_one_round(std::shared_ptr<browser::Page> page, std::string prompt_text,
                              int64_t round_no, std::string page_label);

  // Handles one response of the tab `label`: saves it when it is a new picture, or
  // upgrades the saved copy when it is a better one. Drops everything else silently.
  // Fails only when a file cannot be written (after logging a warning).
  Task<void> on_response_common(std::string label, std::shared_ptr<browser::Response> resp);

  bool aspect_ok_multi(int64_t width, int64_t height) const;
  // The first registry key within the duplicate distance of `fingerprint`, in insertion
  // order. Only under global_lock.
  std::optional<std::string> _find_near_duplicate_key(const std::string& fingerprint) const;

  // The run's tab states by label, and the registry of saved files in insertion order.
  std::map<std::string, PageState>& page_states() { return page_states_; }
  const std::vector<std::pair<std::string, SavedMeta>>& global_saved() const {
    return global_saved_;
  }
  int64_t total_rounds() const { return total_rounds_; }
  int64_t total_saved() const { return total_saved_; }

 private:
  struct Prepared;
  void _write_logfile(const std::string& line);
  std::string next_prompt(int64_t index);
  Task<void> page_loop(std::shared_ptr<browser::Page> page, int64_t page_idx);
  Task<void> run_page_loops(const std::vector<std::shared_ptr<browser::Page>>& pages);
  Task<void> open_tabs(browser::Browser& browser);
  // Opens a tab at the start address with the capture and dialog handlers of `label`.
  Task<std::shared_ptr<browser::Page>> open_tab(browser::Browser& browser,
                                                const std::string& label);
  // After a failed round: a tab that crashed or does not answer is replaced by a new one
  // with the same label. Returns the tab to go on with. Throws when no tab can be opened.
  Task<std::shared_ptr<browser::Page>> recover_tab(std::shared_ptr<browser::Page> page,
                                                   int64_t page_idx, const std::string& label);
  static Task<void> close_tab_quietly(std::shared_ptr<browser::Page> page);
  Task<void> drain_captures();
  Task<void> end_run_tasks();
  static Task<void> close_quietly(browser::Browser& browser);
  Task<void> _auto_scroll_during_round(std::shared_ptr<browser::Page> page, PageState& state);
  void reset_page_state(PageState& state, int64_t round_no, std::filesystem::path round_out);
  Task<void> enter_prompt(browser::Page& page, browser::Element& input, const std::string& text);
  Prepared prepare_picture(const std::string& body) const;
  // The two branches of a picture's registry step; only under global_lock.
  Task<void> save_new_picture(PageState& state, const std::string& label, const std::string& key,
                              const Prepared& picture);
  Task<void> upgrade_picture(PageState& state, const std::string& label, const std::string& key,
                             const Prepared& picture);
  Task<void> write_picture(const PageState& state, const std::string& label,
                           const std::filesystem::path& path, const std::string& png);

  RunParams ui_params_;
  LogQueue& log_q_;
  StopFlag& stop_event_;
  StatQueue& stat_q_;
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::filesystem::path log_file_;
  std::ofstream fh_;
  std::vector<std::pair<std::string, SavedMeta>> global_saved_;  // in insertion order
  AsyncLock global_lock_;
  std::map<std::string, PageState> page_states_;

  // The run's own state, alive while run_async runs.
  std::unique_ptr<TaskScope> tasks_;
  browser::Browser* browser_ = nullptr;  // the run's browser, for replacing a broken tab
  std::vector<std::shared_ptr<browser::Page>> pages_;
  int64_t round_counter_ = 0;
  AsyncLock counter_lock_;
  WaitGroup captures_in_flight_;  // handlers past their gates
  std::vector<TaskHandle> capture_tasks_;
  boost::asio::thread_pool picture_pool_;
};

// One attempt of a run: builds a Worker, awaits its run_async, always closes it, and
// passes on any failure (one of the Worker constructor's included).
Task<void> run_worker_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                              StatQueue& stat_q, const std::filesystem::path& log_file);

}  // namespace marlowen
