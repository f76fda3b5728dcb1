// Small layout pieces of the window: a row stack whose stretching rows share the spare
// height equally, a text box whose natural height is a number of text lines, the
// read-only log view, and the makers of rows, entries and check boxes.
// GUI thread only, like every widget.
#pragma once

#include <QBoxLayout>
#include <QCheckBox>
#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QSize>
#include <QStringList>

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

// The run's log: a read-only text box that keeps only its latest `max_lines` lines (the
// log file keeps them all). New lines are added at the end; the view follows them only
// while the reader is at the end, and otherwise keeps the lines the reader is looking at.
class LogView : public LinedTextEdit {
 public:
  LogView(int lines, int max_lines, QWidget* parent);

  // Adds `lines` (each may hold line breaks) at the end, in one edit of the document.
  void append_lines(const QStringList& lines);
  // True while the last line is in view.
  bool at_end() const;

 private:
  int max_lines_;
};

// Room kept free of a screen's available area for a window's frame and title bar.
inline constexpr int SCREEN_EDGE_ALLOWANCE = 40;
// The size a window that would be `wanted` opens at on a screen whose free area (without
// task bars) is `available`: `wanted` where that fits with its frame, else what fits, but
// never below `minimum`, the room its controls need.
QSize fitted_window_size(const QSize& wanted, const QSize& available, const QSize& minimum);

// Fixes the width of `entry` to `chars` average characters of its font, plus its frame.
void set_width_in_chars(QLineEdit* entry, int chars);

// Outer gaps of every row, in pixels.
inline constexpr int ROW_GAP_X = 8;
inline constexpr int ROW_GAP_Y = 6;
// Gap on each side of an entry, and in front of each further field of a row, in pixels.
inline constexpr int ENTRY_GAP = 6;
inline constexpr int FIELD_GAP = 16;

// One row of widgets, packed from the left, with the row's outer gaps.
QHBoxLayout* new_row();
// A row that holds `widget` alone, without gaps above and below: a hidden widget leaves
// next to no space.
QLayout* row_of(QWidget* widget);

// Adds `widget` to `row` with `before` pixels on its left and `after` on its right.
template <typename W>
W* place(QHBoxLayout* row, W* widget, int before = 0, int after = 0) {
  if (before > 0) row->addSpacing(before);
  row->addWidget(widget);
  if (after > 0) row->addSpacing(after);
  return widget;
}

// `object`, named `name` for those who look it up (tests, tools, remembered settings).
template <typename T>
T* named(T* object, const char* name) {
  object->setObjectName(QString::fromUtf8(name));
  return object;
}

// An entry named `name`, `chars` characters wide, holding `value`.
QLineEdit* new_entry(QWidget* parent, const char* name, int chars, const QString& value);
// A check box named `name` with the label `text`.
QCheckBox* new_check(QWidget* parent, const char* name, const char* text, bool checked);

}  // namespace marlowen
