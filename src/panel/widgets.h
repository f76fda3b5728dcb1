// Small layout pieces of the window: a row stack whose stretching rows share the spare
// height equally, and a text box whose natural height is a number of text lines.
// GUI thread only, like every widget.
#pragma once

#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QSize>

namespace marlowen {

// A vertical stack of rows, each the full width. Every row gets its natural height; the
// rows added with `shares_spare` split whatever height is left over equally (or give up
// a lack of height equally, down to their minimum heights). Owns its rows.
class RowStackLayout : public QLayout {
 public:
  explicit RowStackLayout(QWidget* parent);
  ~RowStackLayout() override;

  // Appends `row`, which this layout then owns.
  void add_row(QLayout* row, bool shares_spare);

  void addItem(QLayoutItem* item) override;  // a row of natural height
  int count() const override { return static_cast<int>(rows_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }

 private:
  struct Row {
    QLayoutItem* item;
    bool shares_spare;
  };
  QList<Row> rows_;
};

// A plain-text box whose natural height is `lines` lines of its font.
class LinedTextEdit : public QPlainTextEdit {
 public:
  LinedTextEdit(int lines, QWidget* parent);
  QSize sizeHint() const override;

 private:
  int lines_;
};

// Fixes the width of `entry` to `chars` average characters of its font, plus its frame.
void set_width_in_chars(QLineEdit* entry, int chars);

}  // namespace marlowen
