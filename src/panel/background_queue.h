// A queue of requests that one thread at a time works through off the GUI thread, and the
// posting of what they give back to a receiver's thread: the common ground of the
// window's library reads, the collection window's library and its thumbnails.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace marlowen {

// The queues' threads alive in this process, whatever their queue: a test waits for none
// to be left before it removes the folders they read and write.
inline std::atomic<int>& background_threads_for_test() {
  static std::atomic<int> alive{0};
  return alive;
}

// A thread is started when a request arrives and none runs; it ends when the queue is
// empty. It is never waited for: it keeps the queue's state alive past the queue, and
// what it posts after the queue is gone is dropped. A request under way when the queue
// is destroyed goes on by itself.
//
// Ownership: owned by whoever owns the receiver. Thread: push, clear and the destructor on
// the receiver's thread; `handle` runs on the queue's thread, one request at a time, so
// that state it captures is its own; the poster may be called from any thread.
template <typename Request>
class BackgroundQueue final {
 public:
  // Hands a function to the receiver's thread, unless the queue is gone by then.
  using Post = std::function<void(std::function<void()>)>;
  // Handles one request on the queue's thread.
  using Handle = std::function<void(Request& request, const Post& post)>;

  // `receiver` must outlive the queue. Requests are handled in the order pushed.
  BackgroundQueue(QObject* receiver, Handle handle) : shared_(std::make_shared<Shared>()) {
    shared_->receiver = receiver;
    shared_->handle = std::move(handle);
  }
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;
  // Returns at once; drops the waiting requests, and nothing is posted after it.
  ~BackgroundQueue() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver = nullptr;
    shared_->waiting.clear();
  }

  // Queues `request`; returns at once.
  void push(Request request) {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.push_back(std::move(request));
    if (shared_->working) return;
    shared_->working = true;
    ++background_threads_for_test();
    std::thread([shared = shared_] {
      work(shared);
      --background_threads_for_test();
    }).detach();
  }
  // Drops every request not yet begun.
  void clear() {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.clear();
  }
  // The queue's Post, which a request may keep and call after the queue is gone.
  Post poster() const {
    return [shared = shared_](std::function<void()> then) { shared->post(std::move(then)); };
  }

 private:
  struct Shared {
    std::mutex mutex;
    QObject* receiver = nullptr;  // null once the queue is gone
    Handle handle;                // the thread's alone
    std::deque<Request> waiting;
    bool working = false;  // a thread works through the queue

    // Under the lock: the receiver cannot be destroyed meanwhile, and a posted event dies
    // with it.
    void post(std::function<void()> then) {
      std::lock_guard lock(mutex);
      if (receiver == nullptr) return;
      QMetaObject::invokeMethod(receiver, std::move(then), Qt::QueuedConnection);
    }
  };

  static void work(const std::shared_ptr<Shared>& shared) {
    const Post post = [shared](std::function<void()> then) { shared->post(std::move(then)); };
    for (;;) {
      Request request;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->waiting.empty()) {
          shared->working = false;
          return;
        }
        request = std::move(shared->waiting.front());
        shared->waiting.pop_front();
      }
      shared->handle(request, post);
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace marlowen
