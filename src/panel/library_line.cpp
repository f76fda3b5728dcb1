/*
 * Shows a one-line summary of the library, replaced whole by each finished read and adjusted by
 * count_save between reads.
 */
#include "panel/library_line.h"

#include <utility>

#include "panel/widgets.h"

namespace marlowen {

LibraryLine::LibraryLine(QWidget* parent, LatestFn show_latest)
    : QLabel(QStringLiteral("图库：读取中…"), parent), show_latest_(std::move(show_latest)) {
  named(this, "lbl_library");
}

void LibraryLine::read(const QString& folder, const QString& library_url, bool with_latest) {
  // Stays set until a summary is shown, so a plain read that overtakes one with the latest
  // pictures still fetches them.
  latest_due_ = latest_due_ || with_latest;
  folder_ = folder;
  library_url_ = library_url;
  const uint64_t read = ++reads_;
  const size_t latest_limit = latest_due_ ? GALLERY_MAX_PICTURES : 0;
  reader_.read(folder_.toStdString(), library_url_.toStdString(), latest_limit,
               [this, read](LibrarySummary summary) {
                 // A newer read has raised reads_, so the answer to an older one is dropped.
                 if (read == reads_) show_summary(std::move(summary));
               });
}

void LibraryLine::show_summary(LibrarySummary summary) {
  if (latest_due_) show_latest_(summary.latest);
  latest_due_ = false;
  summary.latest.clear();
  summary_ = std::move(summary);
  setText(library_line_text(summary_));
  setToolTip(summary_.error);
}

void LibraryLine::count_save(const PictureSaved& saved) {
  if (summary_.state == LibrarySummary::State::kUnreadable) return;
  summary_.state = LibrarySummary::State::kRead;  // the run's first save makes the library
  if (!saved.upgraded) summary_.pictures += 1;
  // An upgrade from 200 to 500 bytes adds 300 here and leaves the picture count alone.
  summary_.bytes += saved.bytes - saved.replaced_bytes;
  setText(library_line_text(summary_));
}

}  // namespace marlowen
