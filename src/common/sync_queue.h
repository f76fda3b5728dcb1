// Thread-safe queues and the stop flag: the only things that cross between the window's
// thread and the background run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace marlowen {

// Unbounded first-in-first-out queue. Any thread may push or take; neither ever waits
// for the other side.
template <typename T>
class SyncQueue {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
  }

  // The oldest item, or nothing when the queue is empty. Never blocks.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

// Text lines from the run to the window.
using LogQueue = SyncQueue<std::string>;
// The running totals (rounds, saved) of the current worker; each replaces the one before.
using Totals = std::pair<long long, long long>;

// What a tab has just begun that takes a known time, for the window's progress line.
struct TabActivity {
  enum class Kind {
    listening,     // the wait window of a round, after its prompt was submitted
    resting,       // the rest between two rounds
    restart_wait,  // the delay before a new attempt after a failed one
  };
  std::string label;  // the tab: "p1", "p2", ...
  Kind kind = Kind::listening;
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
  bool operator==(const PictureSaved&) const = default;
};

// Everything the run reports to the window besides its log lines.
using StatusEvent = std::variant<Totals, TabActivity, PictureSaved>;
// Status events from the run to the window.
using StatQueue = SyncQueue<StatusEvent>;

// The totals that `event` carries, or null when it is another event.
inline const Totals* totals_of(const StatusEvent& event) {
  return std::get_if<Totals>(&event);
}

// Thread-safe event flag: set by Stop, cleared by Start, tested by the run.
class StopFlag {
 public:
  void set() { flag_.store(true); }
  void clear() { flag_.store(false); }
  bool is_set() const { return flag_.load(); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace marlowen
