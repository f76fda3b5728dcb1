// A row of widgets that wraps onto further lines when the width runs out, each line packed
// from the left: the collection window's rows of filters and of export, which keep every
// control in reach on a narrow window.
#pragma once

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace marlowen {

// Its items, in order, at their natural sizes; a line holds what fits and the rest goes
// on. Hidden widgets take no room. GUI thread only; owns its items.
class FlowLayout final : public QLayout {
 public:
  // `gap_x` between the items of a line, `gap_y` between lines, in pixels.
  FlowLayout(QWidget* parent, int gap_x, int gap_y);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (placing them when `place`); returns the height used.
  int lay_out(const QRect& rect, bool place) const;

  QList<QLayoutItem*> items_;
  int gap_x_;
  int gap_y_;
};

}  // namespace marlowen
