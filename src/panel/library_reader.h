// Reads of an output folder's library for the window, off the GUI thread.
#pragma once

#include <QObject>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "panel/background_queue.h"
#include "panel/library_summary.h"

namespace marlowen {

// Runs read_library_summary on a thread of its own, one read at a time in the order
// asked, and hands each result to the receiver's thread. A read may hang for as long as
// the library is busy or its network folder is down: the reader never waits for one.
//
// Ownership: owned by the window (the receiver); reads under way when it is destroyed go
// on by themselves and their results are dropped. Thread: GUI thread only.
class LibraryReader final {
 public:
  using DeliverFn = std::function<void(LibrarySummary)>;

  // Results are delivered through `receiver`'s event queue, which must outlive this.
  explicit LibraryReader(QObject* receiver);
  LibraryReader(const LibraryReader&) = delete;
  LibraryReader& operator=(const LibraryReader&) = delete;
  // Returns at once; no result is delivered after it.
  ~LibraryReader();

  // Reads the library of `folder` (the shared one of `library_url`, when given; with up to
  // `latest_limit` of its latest pictures) after the reads asked before, then calls
  // `deliver` with the result on the receiver's thread.
  void read(std::filesystem::path folder, std::string library_url, size_t latest_limit,
            DeliverFn deliver);

 private:
  struct Request {
    std::filesystem::path folder;
    std::string library_url;
    size_t latest_limit = 0;
    DeliverFn deliver;
  };
  BackgroundQueue<Request> queue_;
};

}  // namespace marlowen
