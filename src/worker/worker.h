// The worker: one browser run with its tabs, page loops, prompt rounds and capture.
#pragma once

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
class Page;
class Response;
}  // namespace browser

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
  std::shared_ptr<std::set<std::string>> seen_urls_round = std::make_shared<std::set<std::string>>();
  int64_t max_save_per_round = 0;
};

// Owns one browser run (one attempt). Built, run once and closed on the background
// thread, inside that attempt's event loop; no other thread may call it. It shares the
// log queue, the status queue and the stop flag with the window, which owns them and
// must keep them alive for the worker's life.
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
  // flag, browser close. Throws when the browser or a tab cannot be started, or when a
  // page loop fails outside a round.
  Task<void> run_async();

  bool aspect_ok_multi(int64_t width, int64_t height) const;

  int64_t total_rounds() const { return total_rounds_; }
  int64_t total_saved() const { return total_saved_; }

 private:
  void _write_logfile(const std::string& line);

  RunParams ui_params_;
  LogQueue& log_q_;
  StopFlag& stop_event_;
  StatQueue& stat_q_;
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::filesystem::path log_file_;
  std::ofstream fh_;
  std::vector<std::pair<std::string, SavedMeta>> global_saved_;  // in insertion order
  std::map<std::string, PageState> page_states_;
};

}  // namespace marlowen
