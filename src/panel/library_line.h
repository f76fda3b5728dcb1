// The line under the counters that tells how many pictures the output folder's library
// holds and how many bytes they take, kept current during a run.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/status_events.h"
#include "panel/gallery.h"
#include "panel/library_reader.h"
#include "panel/library_summary.h"

namespace marlowen {

// The library line, named `lbl_library`; its tooltip says why when the library cannot
// be read. GUI thread only; reads run off it and are never waited for.
class LibraryLine final : public QLabel {
 public:
  // Receives the latest pictures of a read that asked for them, newest first.
  using LatestFn = std::function<void(const std::vector<GalleryPicture>&)>;

  LibraryLine(QWidget* parent, LatestFn show_latest);

  // Reads the library of `folder` (the shared one of `library_url`, when given) off the GUI
  // thread and shows its line when done; with
  // `with_latest`, also hands its latest pictures to the LatestFn. A read's result that
  // arrives after a later read began is dropped; the later read then also hands over the
  // latest pictures when the earlier one was to.
  void read(const QString& folder, const QString& library_url, bool with_latest);
  // The folder and the shared library of the latest read.
  const QString& folder() const { return folder_; }
  const QString& library_url() const { return library_url_; }
  // Counts a picture the run saved: a new picture adds one and its file's length (an
  // upgrade's change of length as well).
  void count_save(const PictureSaved& saved);

 private:
  void show_summary(LibrarySummary summary);

  LatestFn show_latest_;
  LibraryReader reader_{this};  // one read at a time, in the order asked
  uint64_t reads_ = 0;          // reads begun; a result shows only if it is the last's
  bool latest_due_ = false;     // the next result also hands over the latest pictures
  QString folder_;
  QString library_url_;
  LibrarySummary summary_;  // what the line shows (without its pictures)
};

}  // namespace marlowen
