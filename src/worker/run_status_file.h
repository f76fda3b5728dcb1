// The headless runner's status file: what a monitoring script or a dashboard reads about
// a run that nobody watches, made from the run's status events.
//
// The file holds one JSON object:
//   "state"          "starting" (an attempt starts its browser and its first rounds),
//                    "running" (a tab waits for its round's pictures), "resting" (every
//                    tab rests between rounds), "restarting" (the restart delay after a
//                    failed attempt), "stopped" (the run ended as asked or reached its
//                    limit), "failed" (a failure ended the run)
//   "reason"         with "failed" only: the failure's text
//   "attempt"        the attempt under way or last made, counted from 1 (0 before the first)
//   "rounds"         the rounds of every attempt so far
//   "saved"          the pictures saved by every attempt so far
//   "last_saved_at"  when the last picture was saved (ISO 8601, local time), or null
//   "tabs"           the current attempt's tabs by label ("p1", ...), each an object whose
//                    "warning" is the tab's no-picture warning, or null
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/status_events.h"
#include "worker/run_log.h"

namespace marlowen {

// Owns the status of one run and its file. Used by one thread at a time (the runner's
// printer while the run goes on, its main thread once the printer has ended).
class RunStatusFile {
 public:
  // A run that has not started an attempt yet ("starting", attempt 0). Writes nothing
  // yet; with an empty `path`, never. `log` takes the warning about a file that cannot be
  // written.
  RunStatusFile(std::filesystem::path path, RunLog log);

  // Takes one status event of the run into the status. Never fails.
  void take(const StatusEvent& event);
  // The run has ended: "failed" with `failure` as its reason, or "stopped" when there is
  // none. Never fails.
  void end(const std::optional<std::string>& failure);
  // Rewrites the file when the status has changed since it was last written (or was
  // never written), so that a reader sees either the old status or the new one, whole
  // (see write_file_atomically); creates its folder when missing. A file that cannot be
  // written is reported on the log once ("[WARN] 状态文件无法写入：…"), and tried again at
  // the next change; the warning comes again only after a write has succeeded. Never
  // fails.
  void flush();

  // The status as the file says it, one line of JSON.
  std::string text() const;

 private:
  struct Tab {
    std::optional<TabActivity::Kind> activity;  // what the tab last began, if anything
    std::string warning;                        // empty: none
  };

  void start_attempt(int64_t attempt);
  const char* state() const;

  std::filesystem::path path_;
  RunLog log_;
  int64_t attempt_ = 0;
  Totals earlier_attempts_{0, 0};  // the totals of the attempts before this one
  Totals attempt_totals_{0, 0};
  std::string last_saved_at_;  // empty: nothing saved yet
  std::map<std::string, Tab> tabs_;
  bool ended_ = false;
  std::optional<std::string> failure_;  // once ended
  std::string written_;                 // the text last written; empty: none
  bool failing_ = false;                // the last write failed and was reported
};

}  // namespace marlowen
