// An event loop for driver tests that, unlike EventLoop, can run one task after another
// while tasks of its scope (a browser's pipe reader) stay alive in between, so that a
// test suite can share one browser.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "common/event_loop.h"

namespace marlowen::testing {

class DriverLoop {
 public:
  // Longer than any single test's own waits; only a hung driver reaches it.
  static constexpr Millis RUN_LIMIT{60'000};

  DriverLoop() : scope_(io_.get_executor()) {}
  DriverLoop(const DriverLoop&) = delete;
  DriverLoop& operator=(const DriverLoop&) = delete;
  // Cancels the scope's tasks and lets them finish.
  ~DriverLoop() {
    // From inside the loop: a cancellation emitted from outside it is posted, and would
    // reach a task that has ended meanwhile.
    asio::post(io_, [this] { scope_.cancel_all(); });
    io_.restart();
    while (scope_.pending() > 0 && io_.run_one_for(std::chrono::milliseconds(100)) > 0) {
    }
    io_.poll();
  }

  TaskScope& scope() { return scope_; }
  Executor executor() { return io_.get_executor(); }

  // Runs `task` to its end and rethrows its failure. Cancels it, and throws, after `limit`.
  void run(Task<void> task, Millis limit = RUN_LIMIT) {
    TaskHandle handle = scope_.spawn(std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    while (!handle.done()) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(100));
      if (!timed_out && std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        handle.cancel();
      }
    }
    if (timed_out) throw std::runtime_error("the test's task did not end in time");
    if (handle.error()) std::rethrow_exception(handle.error());
  }

 private:
  asio::io_context io_;
  TaskScope scope_;
};

}  // namespace marlowen::testing
