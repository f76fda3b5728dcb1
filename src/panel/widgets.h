// Small layout pieces of the window: a row stack whose stretching rows share the spare
// height equally, a text box whose natural height is a number of text lines, and the
// read-only log view.
// GUI thread only, like every widget.
#pragma once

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

// Fixes the width of `entry` to `chars` average characters of its font, plus its frame.
void set_width_in_chars(QLineEdit* entry, int chars);

}  // namespace marlowen
