/*
 * Each request becomes one call of read_library_summary; the caller's function travels inside the
 * request, and the posted step hands it the finished summary.
 */
#include "panel/library_reader.h"

#include <utility>

namespace marlowen {

LibraryReader::LibraryReader(QObject* receiver)
    : queue_(receiver, [](Request& request, const BackgroundQueue<Request>::Post& post) {
        LibrarySummary summary =
            read_library_summary(request.folder, request.library_url, request.latest_limit);
        // Both captures are moved in, and `mutable` lets the step move the summary on instead of
        // copying its pictures.
        post([deliver = std::move(request.deliver), summary = std::move(summary)]() mutable {
          deliver(std::move(summary));
        });
      }) {}

LibraryReader::~LibraryReader() = default;

void LibraryReader::read(std::filesystem::path folder, std::string library_url, size_t latest_limit,
                         DeliverFn deliver) {
  queue_.push({std::move(folder), std::move(library_url), latest_limit, std::move(deliver)});
}

}  // namespace marlowen
