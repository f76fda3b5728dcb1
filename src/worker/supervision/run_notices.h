// What a person hears of a run wherever they are: the run needs a person, waits for a
// used-up quota, ends, or fails for good. Each such notice goes to the user's notify
// command (see notify_command.h) as one JSON object; the window also shows it on the
// desktop.
#pragma once

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status_events.h"
#include "worker/run_log.h"

namespace marlowen {

// One notice. Its JSON object holds these and "host", "folder" (the working folder),
// "rounds", "saved" (over every attempt) and "at" (ISO 8601, local time).
struct RunNotice {
  std::string event;   // "needs_person", "quota", "ended" or "failed"
  std::string state;   // the status file's state the run is in: "needs_person", ...
  std::string reason;  // what happened, in the log's words
  std::string text;    // the page's own words, or the failure's; may be empty
  bool operator==(const RunNotice&) const = default;
};

// The notices of one run. Used by one thread (the runner's printer, the window's GUI
// thread); the commands run on threads of their own, which write their failures to the
// run's log (its queue shared with them, so that they may outlive the notices).
class RunNotices {
 public:
  // `command` is the run's notify_command (empty: none is run); a command that fails is
  // logged on `log_q` and in `log_file`; `folder` is the working folder the notices name.
  RunNotices(std::vector<std::string> command, std::shared_ptr<LogQueue> log_q,
             std::filesystem::path log_file, std::filesystem::path folder);
  RunNotices(const RunNotices&) = delete;
  RunNotices& operator=(const RunNotices&) = delete;

  // Takes one status event of the run; returns the notice it raises (a page that wants a
  // person, a wait for a used-up quota), after handing it to the command.
  std::optional<RunNotice> take(const StatusEvent& event);
  // The run has ended: for `failure` ("failed", or when its page wanted a person,
  // `needs_person`, "ended" in that state), or by itself ("ended"). Returns the notice,
  // after handing it to the command.
  RunNotice end(const std::optional<std::string>& failure, bool needs_person);
  // Waits for the commands under way to end, at most `bound`. True when none is left.
  bool wait(std::chrono::milliseconds bound);

  // The JSON object of `notice`, as the command receives it, with the run's totals at
  // `at`.
  std::string json_of(const RunNotice& notice, const Totals& totals, std::time_t at) const;

 private:
  struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    int commands = 0;  // guarded
  };
  // Runs the command with `notice` on a thread of its own; a failure is logged.
  void send(const RunNotice& notice);

  const std::vector<std::string> command_;
  const std::shared_ptr<LogQueue> log_q_;
  const std::filesystem::path log_file_;
  const std::filesystem::path folder_;
  const std::string host_;
  RunTotals totals_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace marlowen
