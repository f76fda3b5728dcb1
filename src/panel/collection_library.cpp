#include "panel/collection_library.h"

#include <exception>
#include <utility>

namespace marlowen {

CollectionLibrary::CollectionLibrary(QObject* receiver, std::filesystem::path folder,
                                     std::string library_url)
    : queue_(receiver,
             // The library is the queue thread's alone, opened at the first job; it closes
             // with the queue, or after the job under way when the queue is gone.
             [folder = std::move(folder), library_url = std::move(library_url),
              library = std::shared_ptr<PictureLibrary>()](
                 Request& request, const BackgroundQueue<Request>::Post& post) mutable {
               try {
                 if (!library) library = PictureLibrary::open_existing(folder, library_url);
                 post(request.job(*library));
               } catch (const std::exception& e) {
                 post([failed = std::move(request.failed), reason = QString::fromUtf8(e.what())] {
                   failed(reason);
                 });
               }
             }) {}

CollectionLibrary::~CollectionLibrary() = default;

std::function<void(CollectionLibrary::Then)> CollectionLibrary::poster() const {
  return queue_.poster();
}

void CollectionLibrary::run(Job job, Failed failed) {
  queue_.push({std::move(job), std::move(failed)});
}

}  // namespace marlowen
