// The event-loop layer every asynchronous part of the run stands on: one Boost.Asio
// io_context per attempt, driven by one thread, with C++20 coroutines as tasks.
//
// Threading: every object here belongs to the thread that runs its EventLoop. None of
// them may be touched from another thread; post to the loop's executor instead.
//
// Cancellation: a task is cancelled by a terminal cancellation signal. The operation it
// is suspended on (a timer, a lock wait, an event wait, a pipe read) then completes with
// boost::asio::error::operation_aborted, which reaches the task's code as a
// boost::system::system_error; the next suspension after that throws again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>

namespace marlowen {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Millis = std::chrono::milliseconds;

// Seconds of the monotonic clock, with fraction.
double monotonic_seconds();

// Time from now to `deadline`; negative once it has passed.
Millis time_left(std::chrono::steady_clock::time_point deadline);

// `duration` as text for messages: "1500 ms".
std::string ms_text(Millis duration);

// The message of the failure `error` holds: what() of a standard exception, otherwise
// "unknown failure".
std::string failure_text(const std::exception_ptr& error);

// True when `error` holds a cancellation (operation_aborted) rather than a real failure.
bool is_cancellation(const std::exception_ptr& error);

// True when `error` holds an exception of type E (or of a type derived from it).
template <typename E>
bool holds_failure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Waits `duration` on the current coroutine's executor. A negative duration waits 0 ms.
Task<void> sleep_for(Millis duration);

// Runs `work` on `pool` and resumes the caller on its own executor with the result (or
// the exception `work` threw). For CPU-heavy work that must not stall the event loop.
// The result type must be default-constructible. The pool thread hands the result back
// through an untracked executor, so once the caller has resumed nothing on the pool
// refers to the loop any more: the loop may be destroyed right after.
//
// Work on the pool cannot be cancelled: a caller cancelled meanwhile still waits for its
// result. `on_cancel`, when given, is how such a caller asks the work to end early: it is
// called on the loop's thread each time the caller is cancelled while the work runs
// (never once the result has arrived), and must not wait. The caller then resumes
// once the work returns, as without a cancellation; its next suspension throws.
template <typename F>
auto run_on(asio::thread_pool& pool, F work, std::function<void()> on_cancel = {})
    -> Task<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  const auto loop = co_await asio::this_coro::executor;
  // The loop counts the pool's work as its own, or it would find nothing to wait for.
  const auto keep_loop_busy = asio::make_work_guard(loop);
  const Executor untracked = asio::prefer(loop, asio::execution::outstanding_work.untracked);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, Result)>(
      [&pool, &work, &on_cancel, untracked](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (on_cancel && slot.is_connected()) {
          slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
        }
        asio::post(pool, [&work, untracked, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          Result result{};
          try {
            result = work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(untracked,
                     [handler = std::move(handler), error, result = std::move(result)]() mutable {
                       auto slot = asio::get_associated_cancellation_slot(handler);
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)(error, std::move(result));
                     });
        });
      },
      asio::use_awaitable);
}

// The loop's wake primitives. A waiter suspends on a timer of its own; waking cancels
// that timer, so a waiter that is woken, times out or is cancelled sees exactly one of
// the three: true, false, or operation_aborted (never a cancellation mistaken for a wake).
//
// WaiterList is the shared mechanism: it keeps the present waiters and wakes them all.
// AsyncEvent latches (once set, every later wait returns at once); ChangeNotifier does
// not (it wakes those waiting now, and each re-checks the condition it waits for).
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  // Wakes every present waiter.
  void wake_all();
  // True when woken before `deadline`, false when the deadline passed first. Throws
  // operation_aborted when the waiting task is cancelled. Waits on the caller's executor.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Waiter;
  std::list<Waiter*> waiters_;
};

// A one-shot event: once set it stays set and releases every present and later waiter.
class AsyncEvent {
 public:
  AsyncEvent() = default;

  void set();
  bool is_set() const { return set_; }

  // Returns once the event is set; throws on cancellation.
  Task<void> wait();
  // True when the event was set within `timeout`, false on time-out. Throws on cancellation.
  Task<bool> wait_for(Millis timeout);

 private:
  bool set_ = false;
  WaiterList waiters_;
};

// Wakes every waiter each time something it may be waiting for has changed; a waiter
// re-checks its own condition.
class ChangeNotifier {
 public:
  ChangeNotifier() = default;

  void notify() { waiters_.wake_all(); }
  // True after the next notify(), false at `deadline`. Throws on cancellation.
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // As wait_until(now + timeout).
  Task<bool> wait_for(Millis timeout);

 private:
  WaiterList waiters_;
};

// Counts tasks that must finish before something may proceed (a wait group).
class WaitGroup {
 public:
  void add() { ++count_; }
  void done();
  size_t count() const { return count_; }
  // True when the count reached 0 within `timeout`. Throws on cancellation.
  Task<bool> wait_zero_for(Millis timeout);

 private:
  size_t count_ = 0;
  ChangeNotifier reached_zero_;
};

// A first-in-first-out asynchronous mutex of one event loop. Whoever asked first gets it
// first; a cancelled waiter leaves the queue without taking the lock.
class AsyncLock {
 public:
  // Releases the lock when destroyed; movable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    // Releasing wakes the next waiter by cancelling its timer, which reports no error on
    // any reactor asio has on Linux: the throws the checker sees cannot happen.
    Guard& operator=(Guard&& other) noexcept;  // NOLINT(bugprone-exception-escape)
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }  // NOLINT(bugprone-exception-escape)
    void release();

   private:
    AsyncLock* owner_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits for the lock in arrival order. Throws on cancellation (the lock is not held then).
  Task<Guard> lock();
  bool is_locked() const { return locked_; }

 private:
  struct Waiter;
  void unlock();

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The handle of a tracked task: lets its owner wait for it, with or without a time-out,
// and cancel it. Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  bool done() const;
  // The failure that ended the task (a cancellation included), or null.
  std::exception_ptr error() const;
  // Asks the task to stop; it ends at its current suspension point.
  void cancel();
  // Returns when the task has ended, however it ended. Throws on cancellation of the waiter.
  Task<void> wait();
  // True when the task ended within `timeout`.
  Task<bool> wait_for(Millis timeout);

 private:
  friend class TaskScope;
  struct State;
  std::shared_ptr<State> state_;
};

// Owns the tasks spawned through it. A task made by calling a coroutine lambda refers to
// that lambda's captures: the lambda must outlive the task (name it; never spawn the call
// of a temporary lambda). A task's failure ends that task only and is kept in
// its handle. cancel_all() asks every pending task to stop; the EventLoop then runs the
// loop until they have finished their clean-up.
class TaskScope {
 public:
  explicit TaskScope(Executor executor) : executor_(std::move(executor)) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  TaskHandle spawn(Task<void> task);
  void cancel_all();
  // Returns once no task of this scope is pending. Throws on cancellation of the caller.
  Task<void> join();
  // Cancels every pending task and returns once each has finished its clean-up, also when
  // the caller is being cancelled meanwhile (its cancellation state is reset): for the end
  // of a job whose tasks refer to it. Never fails otherwise.
  Task<void> end_all();
  size_t pending() const { return live_.size(); }
  const Executor& executor() const { return executor_; }

 private:
  Executor executor_;
  std::set<std::shared_ptr<TaskHandle::State>> live_;
};

// One event loop for one attempt. run() drives `main` to its end on the calling thread,
// then cancels every task still pending in scope() and lets each finish its cancellation
// before it returns. Construct, run once, destroy, all on one thread; request_stop() is
// the one exception.
class EventLoop {
 public:
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  Executor executor() { return io_.get_executor(); }
  TaskScope& scope() { return scope_; }

  // Runs `main` and then the shutdown described above. Rethrows main's failure.
  // Throws std::logic_error when main is suspended with nothing left that could wake it.
  void run(Task<void> main);

  // Any thread: asks every task of scope(), `main` included, to stop, as cancel_all()
  // would on the loop's own thread. The caller must keep the loop alive during the call.
  // A request made before run() takes effect as soon as run() starts; one made after
  // run() has returned does nothing.
  void request_stop();

 private:
  void drain_scope();

  asio::io_context io_;
  TaskScope scope_;
};

}  // namespace marlowen
