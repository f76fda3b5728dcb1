// The library that the collection window reads, open on a thread of its own: opening a
// shared library, reading 100,000 rows or a search never holds the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "library/library.h"
#include "panel/background_queue.h"

namespace marlowen {

// Runs jobs on the library of one folder (or the shared one of a connection string), one
// at a time in the order asked, on a thread of its own that opens the library at the first
// job. Each job returns what to do next on the receiver's thread, which gets it unless the
// object is gone by then.
//
// Ownership: owned by the collection window (the receiver). Thread: GUI thread only, but
// post() may be called from a job. The thread is never waited for: a job under way when
// the object is destroyed goes on by itself (an export looks at its cancel flag), and what
// it hands back is dropped; the library closes when that job ends.
class CollectionLibrary final {
 public:
  // What a job hands back to the receiver's thread.
  using Then = std::function<void()>;
  // A job: runs on the library's thread with the open library.
  using Job = std::function<Then(PictureLibrary&)>;
  // Called on the receiver's thread with the reason when a job fails (the library could
  // not be opened or read).
  using Failed = std::function<void(const QString& reason)>;

  // Results are delivered through `receiver`'s event queue, which must outlive this.
  CollectionLibrary(QObject* receiver, std::filesystem::path folder, std::string library_url);
  CollectionLibrary(const CollectionLibrary&) = delete;
  CollectionLibrary& operator=(const CollectionLibrary&) = delete;
  // Returns at once; nothing is delivered after it.
  ~CollectionLibrary();

  // Runs `job` after the jobs asked before; `failed` when it throws.
  void run(Job job, Failed failed);
  // A function that hands a Then to the receiver's thread, dropped once the object is
  // gone; a job may keep and call it (from any thread) after the object is destroyed.
  std::function<void(Then)> poster() const;

 private:
  struct Request {
    Job job;
    Failed failed;
  };
  BackgroundQueue<Request> queue_;
};

}  // namespace marlowen
