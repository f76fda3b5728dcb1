// Thread-safe queues and the stop flag, by which a background run and whoever drives it
// (the window's thread, a runner tool) pass lines, events and a Stop.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
