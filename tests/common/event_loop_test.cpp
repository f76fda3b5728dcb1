/*
 * Runs small coroutine scenarios on a real loop to check its locks, events, wait groups, task
 * handles and hand-over of work to a thread pool. A test passes run() one main task, which starts
 * others through loop.scope().spawn() and uses their handles to wait, cancel and read errors.
 * run() blocks the test's thread, so locals captured by reference outlive the main task. Sleeps of
 * 1 ms give spawned tasks a turn to reach the await under test, while the 60-second waits are
 * there to be cut short.
 */
#include "common/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace marlowen {
namespace {

// A bound that only catches a hang; how fast things are is the benches' business.
constexpr Millis HANG_LIMIT{10'000};

// The hold times fall from 5 ms to 1 ms, so a lock that let the workers overlap would show in
// most_holders, and one that ignored arrival would disturb the trace.
TEST(AsyncLockTest, IsExclusiveAndGrantedInArrivalOrder) {
  EventLoop loop;
  AsyncLock lock;
  std::vector<std::string> trace;
  int holders = 0;
  int most_holders = 0;
  auto worker = [&](std::string name, int hold_ms) -> Task<void> {
    // The guard lives in the coroutine's frame, so the lock is held across the sleep and passes on
    // when the worker ends, after holders has been lowered.
    auto guard = co_await lock.lock();
    most_holders = std::max(most_holders, ++holders);
    trace.push_back(name);
    co_await sleep_for(Millis(hold_ms));
    --holders;
  };
  loop.run([&]() -> Task<void> {
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(loop.scope().spawn(worker("t" + std::to_string(i), 5 - i)));
    }
    for (auto& t : tasks) co_await t.wait();
  }());
  EXPECT_EQ(most_holders, 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
  EXPECT_FALSE(lock.is_locked());
}

TEST(AsyncLockTest, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  EventLoop loop;
  AsyncLock lock;
  std::vector<std::string> trace;
  loop.run([&]() -> Task<void> {
    auto guard = co_await lock.lock();
    auto waiter = [&](std::string name) -> Task<void> {
      auto g = co_await lock.lock();
      trace.push_back(name);
    };
    auto first = loop.scope().spawn(waiter("first"));
    auto second = loop.scope().spawn(waiter("second"));
    // Both waiters must be queued behind the guard before the first is cancelled, or the
    // cancellation would not meet a waiting lock().
    co_await sleep_for(Millis(1));
    first.cancel();
    co_await first.wait();
    EXPECT_TRUE(is_cancellation(first.error()));
    // Released only once the first waiter has ended, so the lock has to pass over its place in the
    // queue and reach the second.
    guard.release();
    co_await second.wait();
  }());
  EXPECT_EQ(trace, std::vector<std::string>{"second"});
  EXPECT_FALSE(lock.is_locked());
}

TEST(TaskScopeTest, PendingTasksAreCancelledAtTheEndAndTheirCleanUpRuns) {
  bool cleaned_up = false;
  bool ran_past_wait = false;
  {
    EventLoop loop;
    auto sleeper = [&]() -> Task<void> {
      struct CleanUp {
        bool& flag;
        ~CleanUp() { flag = true; }
      } clean_up{cleaned_up};
      // Cancellation throws out of this await, which unwinds the frame and runs clean_up's
      // destructor but skips the assignment below.
      co_await sleep_for(Millis(60'000));
      ran_past_wait = true;
    };
    loop.run([&]() -> Task<void> {
      loop.scope().spawn(sleeper());
      co_await sleep_for(Millis(1));
    }());
    // Checked while the loop still exists: run() itself has to cancel and finish the leftover
    // task, not the loop's destructor.
    EXPECT_TRUE(cleaned_up);
    EXPECT_EQ(loop.scope().pending(), 0u);
  }
  EXPECT_FALSE(ran_past_wait);
}

TEST(TaskScopeTest, AFailingTaskEndsAloneAndKeepsItsError) {
  EventLoop loop;
  auto fail = []() -> Task<void> {
    co_await sleep_for(Millis(0));
    throw std::runtime_error("boom");
  };
  loop.run([&]() -> Task<void> {
    auto failing = loop.scope().spawn(fail());
    // wait() returns normally although the task threw; the exception stays in the handle, and the
    // main task goes on.
    co_await failing.wait();
    EXPECT_TRUE(failing.error());
    EXPECT_FALSE(is_cancellation(failing.error()));
  }());
}

TEST(TaskHandleTest, WaitWithTimeOutThenCancelEndsTheTask) {
  EventLoop loop;
  loop.run([&]() -> Task<void> {
    auto slow = loop.scope().spawn(sleep_for(Millis(60'000)));
    const double t0 = monotonic_seconds();
    // A time-out ends only this wait. The task sleeps on, which is why it needs the explicit
    // cancel afterwards.
    EXPECT_FALSE(co_await slow.wait_for(Millis(20)));
    slow.cancel();
    co_await slow.wait();
    EXPECT_LT(monotonic_seconds() - t0, 5.0);
    EXPECT_TRUE(slow.done());
    EXPECT_TRUE(is_cancellation(slow.error()));

    auto quick = loop.scope().spawn(sleep_for(Millis(1)));
    EXPECT_TRUE(co_await quick.wait_for(Millis(5'000)));
  }());
}

TEST(EventLoopTest, RethrowsTheMainTasksFailure) {
  EventLoop loop;
  EXPECT_THROW(loop.run([]() -> Task<void> {
    co_await sleep_for(Millis(0));
    throw std::runtime_error("main failed");
  }()),
               std::runtime_error);
}

TEST(EventLoopTest, ANegativeSleepWaitsZero) {
  EventLoop loop;
  const double t0 = monotonic_seconds();
  loop.run(sleep_for(Millis(-5'000)));
  // The limit is in milliseconds and the clock in seconds: 10,000 / 1000.0 gives 10.0.
  EXPECT_LT(monotonic_seconds() - t0, HANG_LIMIT.count() / 1000.0);
}

// Another thread stops the loop's main task while it waits; the task's clean-up runs and
// run() reports the cancellation.
TEST(EventLoopTest, RequestStopFromAnotherThreadCancelsTheMainTask) {
  EventLoop loop;
  std::promise<void> waiting;
  bool cleaned_up = false;
  std::thread stopper([&] {
    // Holds the stop back until the main task has started and built its clean_up object; a stop
    // before that would leave nothing to clean up.
    waiting.get_future().wait();
    loop.request_stop();
  });
  const double t0 = monotonic_seconds();
  try {
    loop.run([&]() -> Task<void> {
      struct CleanUp {
        bool& done;
        ~CleanUp() { done = true; }
      } clean_up{cleaned_up};
      co_await sleep_for(Millis(0));
      waiting.set_value();
      co_await sleep_for(Millis(60'000));
    }());
    ADD_FAILURE() << "run() returned normally";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // A std::thread destroyed while still joinable terminates the program, so the join comes before
  // the checks and on both ways out of the try.
  stopper.join();
  EXPECT_TRUE(cleaned_up);
  EXPECT_LT(monotonic_seconds() - t0, 10.0);
}

TEST(EventLoopTest, RequestStopBeforeRunCancelsTheMainTaskAtOnce) {
  EventLoop loop;
  // There is no main task yet, so the loop has to remember the request until run() is given one.
  loop.request_stop();
  bool finished = false;
  EXPECT_THROW(loop.run([&]() -> Task<void> {
    co_await sleep_for(Millis(60'000));
    finished = true;
  }()),
               boost::system::system_error);
  EXPECT_FALSE(finished);
}

TEST(EventLoopTest, ATaskWhoseEndIsQueuedAtShutdownEndsCleanly) {
  EventLoop loop;
  // Declared after the loop whose executor it uses, so it is destroyed first.
  asio::steady_timer timer(loop.executor());
  // A timer set to the greatest time point does not expire in practice; only a cancellation
  // completes the wait on it.
  timer.expires_at(asio::steady_timer::time_point::max());
  bool ended = false;
  loop.run([&]() -> Task<void> {
    // This lambda is a temporary that is gone after the spawn statement, while its coroutine is
    // still suspended. Captures would dangle, so the timer and flag come in as parameters, which
    // the coroutine frame keeps.
    loop.scope().spawn([](asio::steady_timer& t, bool& done) -> Task<void> {
      boost::system::error_code ec;
      // redirect_error puts the timer's abort into ec instead of throwing, so the line that sets
      // done is still reached.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      done = true;
    }(timer, ended));
    co_await sleep_for(Millis(1));
    timer.cancel();  // the waiter's completion is queued as the shutdown cancels it
  }());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace marlowen

namespace marlowen {
namespace {

TEST(WaitGroupTest, WaitsForTheCountToReachZeroOrTimesOut) {
  EventLoop loop;
  WaitGroup group;
  auto finish_both = [&]() -> Task<void> {
    co_await sleep_for(Millis(5));
    group.done();
    co_await sleep_for(Millis(5));
    group.done();
  };
  loop.run([&]() -> Task<void> {
    // With a count of zero the wait succeeds even with no time allowed.
    EXPECT_TRUE(co_await group.wait_zero_for(Millis(0)));
    group.add();
    group.add();
    EXPECT_FALSE(co_await group.wait_zero_for(Millis(10)));
    loop.scope().spawn(finish_both());
    // The count goes from 2 to 1 after about 5 ms and to 0 after about 10 ms; only the second
    // done() may end this wait.
    EXPECT_TRUE(co_await group.wait_zero_for(Millis(5'000)));
    EXPECT_EQ(group.count(), 0u);
  }());
}

TEST(RunOnTest, RunsOffTheLoopThreadAndBringsBackResultOrFailure) {
  EventLoop loop;
  asio::thread_pool pool(2);
  const auto loop_thread = std::this_thread::get_id();
  loop.run([&]() -> Task<void> {
    const auto worker_thread = co_await run_on(pool, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, loop_thread);
    // The coroutine resumes on the loop's thread after the work, so code after a run_on may touch
    // loop state without a lock.
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    bool failed = false;
    try {
      co_await run_on(pool, []() -> int { throw std::runtime_error("bad picture"); });
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  }());
  pool.join();
}

// Work on the pool cannot be cancelled: a caller cancelled while its work runs asks the
// work to end (on_cancel, on the loop's thread), still gets the work's result, and is
// cancelled at its next suspension. A caller that is not cancelled never asks.
TEST(RunOnTest, ACancelledCallerAsksItsWorkToEndAndAwaitsIt) {
  constexpr Millis HANG_LIMIT{10'000};  // only a caller that never asked reaches it
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    EventLoop loop;
    asio::thread_pool pool(1);
    const auto loop_thread = std::this_thread::get_id();
    // working and asked are atomic because the pool's thread and the loop's thread both use them;
    // asks, result and cancelled_next are touched on the loop's thread alone.
    std::atomic<bool> working{false};
    std::atomic<bool> asked{false};
    int asks = 0;
    int result = 0;
    bool cancelled_next = false;
    auto caller = [&]() -> Task<void> {
      result = co_await run_on(
          pool,
          [&] {
            working = true;
            const auto give_up = std::chrono::steady_clock::now() + HANG_LIMIT;
            // Without a cancellation the condition is false at once and the work returns 7; with
            // one it spins until on_cancel sets asked.
            while (cancel && !asked && std::chrono::steady_clock::now() < give_up) {
              std::this_thread::yield();
            }
            return 7;
          },
          [&] {
            EXPECT_EQ(std::this_thread::get_id(), loop_thread);
            ++asks;
            asked = true;
          });
      try {
        co_await sleep_for(Millis(0));
      } catch (const boost::system::system_error&) {
        cancelled_next = true;
      }
    };
    auto cancel_while_it_works = [&]() -> Task<void> {
      TaskHandle handle = loop.scope().spawn(caller());
      while (!working) co_await sleep_for(Millis(1));
      // working is already true here, so the cancellation arrives after the work has begun and not
      // while it is still queued.
      if (cancel) handle.cancel();
      co_await handle.wait();
    };
    loop.run(cancel_while_it_works());
    EXPECT_EQ(asks, cancel ? 1 : 0);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(cancelled_next, cancel);
    pool.join();
  }
}

}  // namespace
}  // namespace marlowen

namespace marlowen {
namespace {

// A notification wakes those waiting at that moment, not a later waiter; each waiter
// tells a wake from its time-out.
TEST(ChangeNotifierTest, WakesOnlyThePresentWaiters) {
  EventLoop loop;
  ChangeNotifier changed;
  loop.run([&]() -> Task<void> {
    std::vector<bool> woken(2, false);
    auto waiter = [&](size_t i) -> Task<void> { woken[i] = co_await changed.wait_for(HANG_LIMIT); };
    auto first = loop.scope().spawn(waiter(0));
    auto second = loop.scope().spawn(waiter(1));
    // Both waiters must have begun waiting before notify(), since a notification is not kept for
    // those who come later.
    co_await sleep_for(Millis(1));
    changed.notify();
    EXPECT_TRUE(co_await first.wait_for(HANG_LIMIT));
    EXPECT_TRUE(co_await second.wait_for(HANG_LIMIT));
    EXPECT_EQ(woken, (std::vector<bool>{true, true}));
    EXPECT_FALSE(co_await changed.wait_for(Millis(20)));  // nothing notified since it began
  }());
}

// A task cancelled while it waits with a time-out ends with a plain cancellation.
TEST(TaskHandleTest, CancellingATimedWaitIsACancellation) {
  EventLoop loop;
  AsyncEvent never;
  // The wait's result is dropped, so a cancellation reported as a mere time-out would let the task
  // end without an error and fail the check below.
  auto waiter = [&]() -> Task<void> { co_await never.wait_for(Millis(60'000)); };
  loop.run([&]() -> Task<void> {
    auto task = loop.scope().spawn(waiter());
    co_await sleep_for(Millis(1));
    task.cancel();
    co_await task.wait();
    EXPECT_TRUE(is_cancellation(task.error()));
  }());
}

}  // namespace
}  // namespace marlowen
