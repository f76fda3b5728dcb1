/*
 * Suspends coroutines on timers that the waking side cancels, after setting a flag that tells a
 * wake from a cancellation; events, locks and waits for finished tasks all rest on this. TaskScope
 * keeps the state of a spawned task until its completion handler has stored the error, set the
 * finished event and dropped the state, and TaskHandle reads that same state. EventLoop spawns the
 * main task in its scope, runs handlers one at a time until it is done, then cancels and drains
 * what remains. No mutex guards any of this, so request_stop only posts to the loop.
 */
#include "common/event_loop.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace marlowen {

namespace {

// For waits that took their error as a code through redirect_error and must still report a
// cancellation as an exception.
[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The cast truncates toward zero: with 900 µs left the result is already 0 ms, so 0 does not prove
// that the deadline has passed.
Millis time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
}

std::string ms_text(Millis duration) {
  return std::to_string(duration.count()) + " ms";
}

// `error` must not be null: rethrowing a null exception_ptr is undefined, and unlike
// is_cancellation this does not check.
std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> sleep_for(Millis duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Cancellation needs no handling here: plain use_awaitable turns operation_aborted into the
  // exception.
  timer.expires_after(std::max(duration, Millis(0)));
  co_await timer.async_wait(asio::use_awaitable);
}

// --- WaiterList, AsyncEvent, ChangeNotifier ---

struct WaiterList::Waiter {
  explicit Waiter(const Executor& ex, std::chrono::steady_clock::time_point deadline)
      : timer(ex, deadline) {}
  asio::steady_timer timer;
  bool woken = false;
};

// The list is emptied before any waiter resumes, so a waiter that finds `woken` set must not erase
// its entry. The pointers stay valid throughout because cancel() only queues the completion; the
// waiter's frame lives on until the loop runs it.
void WaiterList::wake_all() {
  for (auto* waiter : std::exchange(waiters_, {})) {
    waiter->woken = true;
    waiter->timer.cancel();
  }
}

// The Waiter lives in this coroutine's frame and the list holds only a pointer to it, so each way
// out must leave the list without that pointer.
Task<bool> WaiterList::wait_until(std::chrono::steady_clock::time_point deadline) {
  Waiter waiter(co_await asio::this_coro::executor, deadline);
  const auto entry = waiters_.insert(waiters_.end(), &waiter);
  boost::system::error_code ec;
  co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Tested before `ec`: a wake also ends the timer with operation_aborted, and a wake that arrives
  // after the timer expired, but before this resumes, still counts as a wake.
  if (waiter.woken) co_return true;  // wake_all() has already removed it
  waiters_.erase(entry);
  if (!ec) co_return false;  // the deadline passed
  throw_cancelled();
}

void AsyncEvent::set() {
  // Set before waking, so that a wait begun from now on returns without suspending.
  set_ = true;
  waiters_.wake_all();
}

Task<void> AsyncEvent::wait() {
  // The latest possible time point stands for no deadline, so only set() or a cancellation ends
  // this wait.
  if (!set_) co_await waiters_.wait_until(std::chrono::steady_clock::time_point::max());
}

Task<bool> AsyncEvent::wait_for(Millis timeout) {
  if (set_) co_return true;
  co_return co_await waiters_.wait_until(std::chrono::steady_clock::now() +
                                         std::max(timeout, Millis(0)));
}

Task<bool> ChangeNotifier::wait_until(std::chrono::steady_clock::time_point deadline) {
  co_return co_await waiters_.wait_until(deadline);
}

Task<bool> ChangeNotifier::wait_for(Millis timeout) {
  co_return co_await wait_until(std::chrono::steady_clock::now() + std::max(timeout, Millis(0)));
}

// --- WaitGroup ---

void WaitGroup::done() {
  // A done() without a matching add() is ignored, which keeps the unsigned count from wrapping.
  // From 2, the first call leaves 1 silently and the second reaches 0 and notifies.
  if (count_ > 0 && --count_ == 0) reached_zero_.notify();
}

Task<bool> WaitGroup::wait_zero_for(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, Millis(0));
  // Loops because a task may call add() between the notification and this coroutine's resumption.
  // With a timeout of 0 the loop is not entered and the present count decides.
  while (count_ > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await reached_zero_.wait_until(deadline);
  }
  co_return count_ == 0;
}

// --- AsyncLock ---

struct AsyncLock::Waiter {
  explicit Waiter(const Executor& ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  bool granted = false;
};

// NOLINTNEXTLINE(bugprone-exception-escape): see the declaration
AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Gives up the lock already held before taking over the other's; otherwise that lock would
    // stay locked for good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  // The owner is cleared before unlock(), so a second release(), or the destructor after one, does
  // nothing.
  if (owner_) std::exchange(owner_, nullptr)->unlock();
}

Task<AsyncLock::Guard> AsyncLock::lock() {
  if (!locked_ && waiters_.empty()) {
    locked_ = true;
    co_return Guard(this);
  }
  // Shared with the queue, because unlock() pops the entry and still uses it afterwards.
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(waiter);
  boost::system::error_code ec;
  co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A grant wins over a cancellation that arrives at the same time: unlock() has already passed
  // the lock on, and throwing here would leave it locked with no Guard to release it.
  if (waiter->granted) co_return Guard(this);
  std::erase(waiters_, waiter);
  throw_cancelled();
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the oldest waiter; it stays locked in between.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

// --- TaskHandle and TaskScope ---

struct TaskHandle::State {
  AsyncEvent finished;
  asio::cancellation_signal cancel_signal;
  std::exception_ptr error;
};

bool TaskHandle::done() const {
  return !state_ || state_->finished.is_set();
}
std::exception_ptr TaskHandle::error() const {
  return state_ ? state_->error : nullptr;
}

void TaskHandle::cancel() {
  // An empty handle counts as done, and a finished task gets no further signal.
  if (state_ && !state_->finished.is_set()) {
    state_->cancel_signal.emit(asio::cancellation_type::terminal);
  }
}

Task<void> TaskHandle::wait() {
  if (state_) co_await state_->finished.wait();
}

Task<bool> TaskHandle::wait_for(Millis timeout) {
  if (!state_) co_return true;
  co_return co_await state_->finished.wait_for(timeout);
}

TaskHandle TaskScope::spawn(Task<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  live_.insert(handle.state_);
  auto state = handle.state_;
  // The handler holds `state`, which keeps the cancellation signal alive while the task may still
  // use its slot. It also holds `this`, so the scope must outlive its tasks. The error is stored
  // before the event is set, so whoever waits for the end finds it in place.
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(state->cancel_signal.slot(),
                                              [this, state](std::exception_ptr error) {
                                                state->error = error;
                                                state->finished.set();
                                                live_.erase(state);
                                              }));
  return handle;
}

void TaskScope::cancel_all() {
  // Copy first: a cancelled task may finish, and leave live_, while we iterate.
  const auto live = live_;
  for (const auto& state : live) {
    if (!state->finished.is_set()) state->cancel_signal.emit(asio::cancellation_type::terminal);
  }
}

Task<void> TaskScope::join() {
  // The set is read afresh each round, so tasks spawned during the wait are joined too. The local
  // copy of `state` keeps the event alive after the task has left the set.
  while (!live_.empty()) {
    const auto state = *live_.begin();
    co_await state->finished.wait();
  }
}

Task<void> TaskScope::end_all() {
  for (;;) {
    // Without the reset, a caller already cancelled would throw at the next co_await and could not
    // wait for its tasks. A cancellation during join() leads to another round, which also signals
    // the pending tasks again.
    co_await asio::this_coro::reset_cancellation_state();
    cancel_all();
    bool joined = false;
    try {
      co_await join();
      joined = true;
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    if (joined) co_return;
  }
}

// --- EventLoop ---

EventLoop::EventLoop() : scope_(io_.get_executor()) {}

// Tasks still pending, for example when run() was never called, are ended here while the
// io_context still exists.
EventLoop::~EventLoop() {
  try {
    drain_scope();
  } catch (...) {
    // A late completion failed while the loop is being taken down: nothing is left to
    // report it to, and a destructor must not throw.
  }
}

void EventLoop::run(Task<void> main) {
  TaskHandle handle = scope_.spawn(std::move(main));
  while (!handle.done()) {
    // run_one() returns 0 only when the context has no work left or is stopped, so the main task
    // could never resume. Draining first cancels it and lets it clean up before the throw.
    if (io_.run_one() == 0) {
      drain_scope();
      throw std::logic_error("event loop stalled: the main task waits on nothing");
    }
  }
  drain_scope();
  if (handle.error()) std::rethrow_exception(handle.error());
}

void EventLoop::request_stop() {
  asio::post(io_, [this] { scope_.cancel_all(); });
}

void EventLoop::drain_scope() {
  // A context that ran out of work stays stopped, and run_one() would return 0 at once without
  // this.
  io_.restart();
  // Cancel from inside the loop: emitted from outside it, a cancellation is posted to
  // the task and may arrive after the task has ended (a use after free in co_spawn).
  asio::post(io_, [this] { scope_.cancel_all(); });
  while (scope_.pending() > 0) {
    // Ends the drain when the remaining tasks wait on nothing that could complete, rather than
    // spinning.
    if (io_.run_one() == 0) break;
  }
  // Let completions that are already queued (closed pipes, cancelled timers) run out.
  io_.poll();
}

}  // namespace marlowen
