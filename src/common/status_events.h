// What the background run reports to the window besides its log lines, and the queue
// that carries it. Plain values: any thread may make, copy and read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "common/sync_queue.h"

namespace marlowen {

// The running totals of the current worker; each replaces the one before.
struct Totals {
  long long rounds = 0;  // rounds that ended well
  long long saved = 0;   // new pictures saved
  Totals& operator+=(const Totals& other) {
    rounds += other.rounds;
    saved += other.saved;
    return *this;
  }
  bool operator==(const Totals&) const = default;
};

// What a tab has just begun that takes a known time, for the window's progress line.
struct TabActivity {
  enum class Kind {
    kListening,    // the wait window of a round, after its prompt was submitted
    kResting,      // the rest between two rounds
    kRestartWait,  // the delay before a new attempt after a failed one
    kBackingOff,   // the wait the page asked for (too many requests, a used-up quota)
    kPersonCheck,  // the wait until the next look at a page that wants a person
  };
  std::string label;  // the tab: "p1", "p2", ...
  Kind kind = Kind::kListening;
  std::chrono::steady_clock::time_point ends_at;
  int64_t round_no = 0;  // listening only: the round and its prompt
  std::string prompt;
  bool operator==(const TabActivity&) const = default;
};

// `label` has just begun `kind`, which lasts `duration`; a round's wait window names the
// round and its prompt.
inline TabActivity tab_activity(std::string label, TabActivity::Kind kind,
                                std::chrono::milliseconds duration, int64_t round_no = 0,
                                std::string prompt = {}) {
  return {std::move(label), kind, std::chrono::steady_clock::now() + duration, round_no,
          std::move(prompt)};
}

// A picture file the worker has just written: a new picture, or a larger copy written
// over the file of an earlier one.
struct PictureSaved {
  std::filesystem::path path;
  bool upgraded = false;
  std::string label;  // the tab whose response it came from
  int64_t round_no = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes = 0;           // the file's length
  int64_t replaced_bytes = 0;  // an upgrade: the length of the file it replaced
  bool operator==(const PictureSaved&) const = default;
};

// A round of the tab `label` failed; with an empty label, a whole attempt failed.
struct RunFailed {
  std::string label;
  bool operator==(const RunFailed&) const = default;
};

// A copy of a picture that the library holds already, at `path` (absolute), was not saved.
// A picture skipped in several copies names the same path each time.
struct PictureSkipped {
  std::filesystem::path path;
  bool operator==(const PictureSkipped&) const = default;
};

// Pictures given up: they could not be converted or written, or the run ended before
// they were done.
struct PicturesLost {
  int64_t count = 1;
  bool unwritten = false;  // their files could not be written
  bool operator==(const PicturesLost&) const = default;
};

// The no-picture warning of the tab `label`: raised with its `text`, or cleared (empty).
struct PictureWarning {
  std::string label;
  std::string text;
  bool operator==(const PictureWarning&) const = default;
};

// The attempt goes on without its picture library, for `reason`.
struct LibraryOff {
  std::string reason;
  bool operator==(const LibraryOff&) const = default;
};

// The tab `label` of the attempt has opened the chat page and is ready for its rounds.
struct TabReady {
  std::string label;
  bool operator==(const TabReady&) const = default;
};

// The attempt's picture library, left off for a while, records pictures again.
struct LibraryBack {
  bool operator==(const LibraryBack&) const = default;
};

// The run starts its attempt number `attempt` (counted from 1): a new browser, new tabs,
// and totals that count from zero again.
struct AttemptStarted {
  int64_t attempt = 1;
  bool operator==(const AttemptStarted&) const = default;
};

// Where a run with a target per prompt stands: `done` of its `total` prompts have their
// target; `saved` of the `wanted` pictures are there (a prompt's pictures beyond its
// target not counted). Each replaces the one before.
struct PlanProgress {
  int64_t done = 0;
  int64_t total = 0;
  int64_t saved = 0;
  int64_t wanted = 0;
  bool operator==(const PlanProgress&) const = default;
};

// What the chat page asked of the run, seen on the tab `label`: a person (signed out, a
// verification), a wait (too many requests, a used-up quota), or nothing any more. Each
// replaces the one before.
struct PageHold {
  enum class Kind {
    kNone,         // the page lets the run go on
    kNeedsPerson,  // no prompt is typed until a person has seen to the page
    kBackingOff,   // no prompt is typed until `until`
  };
  Kind kind = Kind::kNone;
  std::string label;
  std::string reason;     // what the page asked, in the log's words: "页面要求登录或验证"
  std::string text;       // the page's own text that said so, one line
  bool quota = false;     // backing off: for a used-up quota
  std::time_t until = 0;  // backing off: the wall clock's end
  std::chrono::steady_clock::time_point ends_at;  // backing off: the same on the steady clock
  bool operator==(const PageHold&) const = default;
};

// Everything the run reports to the window besides its log lines.
using StatusEvent = std::variant<Totals, TabActivity, PictureSaved, RunFailed, PictureSkipped,
                                 PicturesLost, PictureWarning, LibraryOff, LibraryBack,
                                 AttemptStarted, TabReady, PlanProgress, PageHold>;
// Status events from the run to the window.
using StatQueue = SyncQueue<StatusEvent>;

// The totals that `event` carries, or null when it is another event.
inline const Totals* totals_of(const StatusEvent& event) {
  return std::get_if<Totals>(&event);
}

// A run's totals across its attempts, made from their events: each attempt reports its
// own totals, counted from zero, and its AttemptStarted closes the attempt before. Used
// by one thread at a time.
class RunTotals {
 public:
  // Takes an attempt's totals or its start; passes over every other event.
  void take(const StatusEvent& event) {
    if (const Totals* totals = totals_of(event)) {
      attempt_ = *totals;
    } else if (std::holds_alternative<AttemptStarted>(event)) {
      earlier_attempts_ += attempt_;
      attempt_ = {};
    }
  }
  // Every attempt's totals so far, added up.
  Totals sum() const {
    Totals sum = earlier_attempts_;
    sum += attempt_;
    return sum;
  }

 private:
  Totals earlier_attempts_;
  Totals attempt_;
};

}  // namespace marlowen
