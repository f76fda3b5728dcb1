/*
 * Arranges items from left to right and starts a new line when the next one does not fit. One
 * routine, lay_out, both measures and places: heightForWidth runs it without moving anything and
 * setGeometry runs it for real, so the height promised and the lines drawn follow the same breaks.
 */
#include "panel/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace marlowen {

FlowLayout::FlowLayout(QWidget* parent, int gap_x, int gap_y)
    : QLayout(parent), gap_x_(gap_x), gap_y_(gap_y) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  qDeleteAll(items_);
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

// The item leaves items_, so the caller must delete it; the destructor frees only what is still
// listed.
QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
  return lay_out(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
  QSize widest;
  for (const QLayoutItem* item : items_) {
    // Width and height grow separately: minimums of 80x20 and 50x30 give 80x30, enough for any
    // single item on a line.
    if (!item->isEmpty()) widest = widest.expandedTo(item->minimumSize());
  }
  const QMargins margins = contentsMargins();
  return widest + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += (width > 0 ? gap_x_ : 0) + item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  lay_out(rect, true);
}

int FlowLayout::lay_out(const QRect& rect, bool place) const {
  const QRect room = rect.marginsRemoved(contentsMargins());
  int x = room.x();
  int y = room.y();
  int line_height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint().boundedTo(QSize(room.width(), item->sizeHint().height()));
    // The first item of a line never wraps, however narrow the room. QRect::right() is the last
    // pixel inside, hence the + 1: in a room 100 wide from 0, a 40-wide item fits at x 60 and
    // wraps at 61.
    if (x > room.x() && x + size.width() > room.right() + 1) {
      x = room.x();
      y += line_height + gap_y_;
      line_height = 0;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + gap_x_;
    line_height = std::max(line_height, size.height());
  }
  // The top margin is already counted, because y started below it.
  return y + line_height - rect.y() + contentsMargins().bottom();
}

}  // namespace marlowen
