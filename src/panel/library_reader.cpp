#include "panel/library_reader.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace marlowen {

// What the reader and its thread share; the thread keeps it alive past the reader.
struct LibraryReader::Shared {
  struct Request {
    std::filesystem::path folder;
    std::string library_url;
    size_t latest_limit = 0;
    DeliverFn deliver;
  };
  std::mutex mutex;
  QObject* receiver = nullptr;  // null once the reader is gone
  std::deque<Request> queue;
  bool working = false;  // a thread works through the queue
};

LibraryReader::LibraryReader(QObject* receiver) : shared_(std::make_shared<Shared>()) {
  shared_->receiver = receiver;
}

LibraryReader::~LibraryReader() {
  std::lock_guard lock(shared_->mutex);
  shared_->receiver = nullptr;
  shared_->queue.clear();
}

void LibraryReader::read(std::filesystem::path folder, std::string library_url, size_t latest_limit,
                         DeliverFn deliver) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(
      {std::move(folder), std::move(library_url), latest_limit, std::move(deliver)});
  if (shared_->working) return;
  shared_->working = true;
  std::thread([shared = shared_] { work(shared); }).detach();
}

void LibraryReader::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Shared::Request request;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->queue.empty()) {
        shared->working = false;
        return;
      }
      request = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    LibrarySummary summary =
        read_library_summary(request.folder, request.library_url, request.latest_limit);
    // Posted under the lock: the receiver cannot be destroyed meanwhile, and a posted
    // event dies with it.
    std::lock_guard lock(shared->mutex);
    if (shared->receiver == nullptr) continue;
    QMetaObject::invokeMethod(
        shared->receiver,
        [deliver = std::move(request.deliver), summary = std::move(summary)]() mutable {
          deliver(std::move(summary));
        },
        Qt::QueuedConnection);
  }
}

}  // namespace marlowen
