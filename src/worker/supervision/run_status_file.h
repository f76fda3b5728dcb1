// The headless runner's status file: what a monitoring script or a dashboard reads about
// a run that nobody watches, made from the run's status events.
//
// The file holds one JSON object:
//   "pid"            the runner's process id
//   "host"           the computer's host name
//   "started_at"     when the runner started (ISO 8601, local time)
//   "updated_at"     when the file was written: at every change, and at least every
//                    STATUS_HEARTBEAT_PERIOD while the run's loop turns (a monitor counts a
//                    runner whose process is gone, or whose file is older than a minute,
//                    as dead: also one whose loop hangs, in a folder call on a share that
//                    went away)
//   "state"          "starting" (an attempt starts its browser and its first rounds),
//                    "running" (a tab waits for its round's pictures), "resting" (every
//                    tab rests between rounds), "restarting" (the restart delay after a
//                    failed attempt), "backing_off" (the page asked the run to slow down:
//                    no prompt until "until"), "needs_person" (the page wants a person: a
//                    sign-in wall, a verification; the runner ends in this state), "stopped"
//                    (the run ended as asked or reached its limit), "failed" (a failure
//                    ended the run)
//   "reason"         with "failed": the failure's text; with "backing_off" and
//                    "needs_person": what the page asked ("页面要求登录或验证")
//   "text"           with "backing_off" and "needs_person": the page's own words
//   "until"          with "backing_off": when the wait ends (ISO 8601, local time)
//   "attempt"        the attempt under way or last made, counted from 1 (0 before the first)
//   "rounds"         the rounds of every attempt so far
//   "saved"          the pictures saved by every attempt so far
//   "last_saved_at"  when the last picture was saved (ISO 8601, local time), or null; a
//                    run that has saved none yet keeps what the file said before it
//   "tabs"           the current attempt's tabs by label ("p1", ...), each an object whose
//                    "warning" is the tab's no-picture warning, or null; until the first
//                    attempt starts, the tabs the file said before
//   "library"        "on" while the attempt records its pictures in the library, "off"
//                    while it goes on without it
//   "library_reason" with "off" only: why the library is off
//   "plan"           with a target per prompt only: where the run's plan stands, an
//                    object of "prompts_done", "prompts" (how many prompts have their
//                    target, of how many), "pictures" and "pictures_wanted" (a prompt's
//                    pictures beyond its target not counted); the same figures as the
//                    window's plan line
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/status_events.h"
#include "worker/run_log.h"

namespace marlowen {

// This computer's host name, as the status file and the notices name it; empty when the
// system gives none. Never fails.
std::string host_name();

// A minute is when a monitor gives up on a runner whose file was not rewritten: the
// heartbeat comes well before, also on a loaded machine.
inline constexpr std::chrono::seconds STATUS_HEARTBEAT_PERIOD{20};
// How often the run's loop says that it turns (see RunStatusFile::beat): a due heartbeat
// is written within this time, so a file older than STATUS_HEARTBEAT_PERIOD and this
// means a loop that has stopped.
inline constexpr std::chrono::seconds STATUS_BEAT_PERIOD{5};

// Owns the status of one run and its file. Used by one thread at a time (the runner's
// printer while the run goes on, its main thread once the printer has ended).
class RunStatusFile {
 public:
  // The wall clock the file's times are read from.
  using WallClock = std::function<std::time_t()>;

  // A run of this process that has not started an attempt yet ("starting", attempt 0),
  // started now, with the last known "last_saved_at" and "tabs" of the file at `path`
  // when it holds them (checked: anything else is left out). Writes nothing yet; with an
  // empty `path`, never. `log` takes the warning about a file that cannot be written.
  // `now` is the wall clock (tests: one of their own).
  RunStatusFile(
      std::filesystem::path path, RunLog log, WallClock now = [] { return std::time(nullptr); });

  // Takes one status event of the run into the status. Never fails.
  void take(const StatusEvent& event);
  // The run has ended: "failed" with `failure` as its reason, or "stopped" when there is
  // none. Never fails.
  void end(const std::optional<std::string>& failure);
  // The run's loop turns: its task says so every STATUS_BEAT_PERIOD, and so does the wait
  // between attempts. A beat that comes STATUS_HEARTBEAT_PERIOD or more after the file
  // was last written makes the next flush rewrite it (the heartbeat); without beats the
  // file is rewritten at changes alone, and ages. Never fails.
  void beat();
  // Rewrites the file when the status has changed since it was last written (or was
  // never written), or a heartbeat is due (see beat), so that a reader sees
  // either the old status or the new one, whole (see write_file_atomically); creates its
  // folder when missing. A file that cannot be
  // written is reported on the log once ("[WARN] 状态文件无法写入：…"), and tried again at
  // the next change; the warning comes again only after a write has succeeded. Never
  // fails.
  void flush();

  // The state, rounds and pictures saved in one line, as a service manager shows them:
  // "running：12 轮，已保存 34 张"; with what the page asks of the run after it:
  // "needs_person：…，页面要求登录或验证：“请先登录”".
  std::string summary() const;

 private:
  struct Tab {
    std::optional<TabActivity::Kind> activity;  // what the tab last began, if anything
    std::string warning;                        // empty: none
  };

  void start_attempt(int64_t attempt);
  // Takes "last_saved_at" and "tabs" from the file at path_ as an earlier run left it.
  void take_last_known();
  const char* state() const;
  // True while the page's hold is what the file says.
  bool needs_person() const;
  bool backing_off() const;
  // Everything the file says but "updated_at".
  boost::json::object status() const;

  std::filesystem::path path_;
  RunLog log_;
  WallClock now_;
  const int pid_;
  const std::string host_;
  const std::string started_at_;
  std::string library_off_;           // why the library is off; empty: it is on
  std::optional<PlanProgress> plan_;  // with a target per prompt: the plan as it stands
  PageHold hold_;                     // what the page last asked of the run
  int64_t attempt_ = 0;
  RunTotals totals_;           // of every attempt
  std::string last_saved_at_;  // empty: nothing saved yet
  std::map<std::string, Tab> tabs_;
  bool ended_ = false;
  std::optional<std::string> failure_;  // once ended
  std::string written_;                 // status() as last written; empty: none
  std::time_t written_at_ = 0;          // when it was
  bool heartbeat_due_ = false;          // a beat came a heartbeat after that
  bool failing_ = false;                // the last write failed and was reported
};

}  // namespace marlowen
