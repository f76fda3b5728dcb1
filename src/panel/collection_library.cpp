#include "panel/collection_library.h"

#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace marlowen {

// What the object and its thread share; the thread keeps it alive past the object.
struct CollectionLibrary::Shared {
  struct Request {
    Job job;
    Failed failed;
  };
  std::filesystem::path folder;
  std::string library_url;
  std::mutex mutex;
  QObject* receiver = nullptr;  // null once the object is gone
  std::deque<Request> queue;
  bool working = false;                     // a thread works through the queue
  std::unique_ptr<PictureLibrary> library;  // the thread's alone

  // Posts `then` to the receiver, unless it is gone. Under the lock: the receiver cannot
  // be destroyed meanwhile, and a posted event dies with it.
  void deliver(Then then) {
    std::lock_guard lock(mutex);
    if (receiver == nullptr) return;
    QMetaObject::invokeMethod(receiver, std::move(then), Qt::QueuedConnection);
  }
};

CollectionLibrary::CollectionLibrary(QObject* receiver, std::filesystem::path folder,
                                     std::string library_url)
    : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
  shared_->library_url = std::move(library_url);
  shared_->receiver = receiver;
}

CollectionLibrary::~CollectionLibrary() {
  std::lock_guard lock(shared_->mutex);
  shared_->receiver = nullptr;
  shared_->queue.clear();
}

std::function<void(CollectionLibrary::Then)> CollectionLibrary::poster() const {
  return [shared = shared_](Then then) { shared->deliver(std::move(then)); };
}

void CollectionLibrary::run(Job job, Failed failed) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back({std::move(job), std::move(failed)});
  if (shared_->working) return;
  shared_->working = true;
  std::thread([shared = shared_] { work(shared); }).detach();
}

void CollectionLibrary::work(const std::shared_ptr<Shared>& shared) {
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
    try {
      if (!shared->library) {
        shared->library = PictureLibrary::open_existing(shared->folder, shared->library_url);
      }
      shared->deliver(request.job(*shared->library));
    } catch (const std::exception& e) {
      shared->deliver([failed = std::move(request.failed), reason = QString::fromUtf8(e.what())] {
        failed(reason);
      });
    }
  }
}

}  // namespace marlowen
