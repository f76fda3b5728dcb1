/*
 * Supplies the window's building blocks: a layout that stacks rows and shares out spare height,
 * text boxes sized in lines, a bounded log view, and helpers that make rows and fields.
 * RowStackLayout reports its sizes from the rows' own hints, and setGeometry() then works from the
 * same hints, so the two must agree on which rows may shrink. LogView keeps the newest lines and
 * holds the reader's place while text is added.
 */
#include "panel/widgets.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>

namespace marlowen {

// The size sums and setGeometry() take no account of margins or spacing, so both are set to zero.
RowStackLayout::RowStackLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

RowStackLayout::~RowStackLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void RowStackLayout::add_row(QLayout* row, bool shares_spare) {
  addChildLayout(row);
  rows_.append({row, shares_spare});
  invalidate();
}

// Items added through Qt's generic interface get no share of the spare height.
void RowStackLayout::addItem(QLayoutItem* item) {
  rows_.append({item, false});
}

QLayoutItem* RowStackLayout::itemAt(int index) const {
  return index >= 0 && index < rows_.size() ? rows_[index].item : nullptr;
}

// Hands the item to the caller, who must delete it, as the destructor does.
QLayoutItem* RowStackLayout::takeAt(int index) {
  if (index < 0 || index >= rows_.size()) return nullptr;
  return rows_.takeAt(index).item;
}

QSize RowStackLayout::sizeHint() const {
  QSize size(0, 0);
  for (const Row& row : rows_) {
    const QSize hint = row.item->sizeHint();
    size.setWidth(std::max(size.width(), hint.width()));
    size.setHeight(size.height() + hint.height());
  }
  return size;
}

QSize RowStackLayout::minimumSize() const {
  QSize size(0, 0);
  for (const Row& row : rows_) {
    const QSize least = row.item->minimumSize();
    // Only sharing rows may shrink below their hint; setGeometry() gives the others their full
    // hint, so the minimum has to include it.
    const int height = row.shares_spare ? least.height() : row.item->sizeHint().height();
    size.setWidth(std::max(size.width(), least.width()));
    size.setHeight(size.height() + height);
  }
  return size;
}

void RowStackLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto sharers =
      std::count_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.shares_spare; });
  // Negative when the window is lower than the hints add up to; the sharers then give up height.
  // With -7 and two sharers, division leaves -3 each and a remainder of -1, so they change by -4
  // and -3.
  const int spare = rect.height() - sizeHint().height();
  int left_over = sharers > 0 ? spare % static_cast<int>(sharers) : 0;
  int y = rect.top();
  for (const Row& row : rows_) {
    int height = row.item->sizeHint().height();
    if (row.shares_spare) {
      // The first sharers take the pixels that do not divide evenly.
      const int extra = left_over > 0 ? 1 : (left_over < 0 ? -1 : 0);
      left_over -= extra;
      height = std::max(row.item->minimumSize().height(),
                        height + spare / static_cast<int>(sharers) + extra);
    }
    row.item->setGeometry(QRect(rect.left(), y, rect.width(), height));
    y += height;
  }
}

LinedTextEdit::LinedTextEdit(int lines, QWidget* parent) : QPlainTextEdit(parent), lines_(lines) {}

// The height fits exactly `lines_` lines: their spacing, the document's margin above and below,
// and the widget's own margins.
QSize LinedTextEdit::sizeHint() const {
  const QMargins margins = contentsMargins();
  const int text_height =
      lines_ * fontMetrics().lineSpacing() + 2 * static_cast<int>(document()->documentMargin());
  return {QPlainTextEdit::sizeHint().width(), text_height + margins.top() + margins.bottom()};
}

LogView::LogView(int lines, int max_lines, QWidget* parent)
    : LinedTextEdit(lines, parent), max_lines_(max_lines) {
  setReadOnly(true);
  setUndoRedoEnabled(false);  // an undo history would keep every line ever added
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);  // the log's own scroll bar
  // One block per line, and the document's last block is the empty one after the last
  // line break.
  setMaximumBlockCount(max_lines + 1);
}

// Also true when everything fits, since value and maximum are then equal; a short log therefore
// follows its end.
bool LogView::at_end() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->value() >= bar->maximum();
}

void LogView::append_lines(const QStringList& lines) {
  if (lines.isEmpty()) return;
  // The closing break leaves an empty last block, on which the next call's text begins.
  QString text = lines.join(u'\n') + u'\n';
  // Lines beyond what the view keeps would only be laid out to be dropped again.
  const qsizetype keep_from = [&] {
    qsizetype breaks = 0;
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
      // Counts breaks from the end; the one past max_lines_ closes the last line to drop. With
      // max_lines_ 2, "a\nb\nc\n" is cut at index 2, leaving b and c.
      if (text[i] == u'\n' && ++breaks > max_lines_) return i + 1;
    }
    return qsizetype{0};
  }();
  text.remove(0, keep_from);

  QScrollBar* bar = verticalScrollBar();
  // Read before the insertion, which moves the bar's maximum.
  const bool follow = at_end();
  const int shown = bar->value();
  const int blocks_before = document()->blockCount();
  QTextCursor end(document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  if (follow) {
    bar->setValue(bar->maximum());
  } else {
    // The lines dropped at the top would otherwise pull the reader's lines upwards.
    const int dropped =
        blocks_before + static_cast<int>(text.count(u'\n')) - document()->blockCount();
    // With 1001 blocks kept, adding 3 lines drops 3, so a reader at 500 goes to 497. If the lines
    // being read were dropped themselves, the view stops at the top.
    bar->setValue(std::max(0, shown - dropped));
  }
}

void set_width_in_chars(QLineEdit* entry, int chars) {
  // Qt's own natural width is 17 'x' plus the frame; keep the frame, replace the text.
  constexpr int QT_NATURAL_ENTRY_CHARS = 17;
  const QFontMetrics metrics = entry->fontMetrics();
  // For example, a hint of 146 with an x of 8 pixels leaves a frame of 10; 20 characters averaging
  // 7 then give a width of 150. The result is fixed for the entry's font at the time of the call.
  const int frame = entry->sizeHint().width() -
                    QT_NATURAL_ENTRY_CHARS * metrics.horizontalAdvance(QLatin1Char('x'));
  entry->setFixedWidth(chars * metrics.averageCharWidth() + frame);
}

QHBoxLayout* new_row() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  row->setSpacing(0);
  return row;
}

QLayout* row_of(QWidget* widget) {
  QHBoxLayout* row = new_row();
  // Without vertical margins, a row whose widget is hidden takes no height.
  row->setContentsMargins(ROW_GAP_X, 0, ROW_GAP_X, 0);
  row->addWidget(widget);
  row->addStretch(1);
  return row;
}

QLineEdit* new_entry(QWidget* parent, const char* name, int chars, const QString& value) {
  auto* entry = named(new QLineEdit(value, parent), name);
  set_width_in_chars(entry, chars);
  return entry;
}

QCheckBox* new_check(QWidget* parent, const char* name, const char* text, bool checked) {
  auto* box = named(new QCheckBox(QString::fromUtf8(text), parent), name);
  box->setChecked(checked);
  return box;
}

QSize fitted_window_size(const QSize& wanted, const QSize& available, const QSize& minimum) {
  const QSize room(available.width(), available.height() - SCREEN_EDGE_ALLOWANCE);
  // The minimum is applied last and wins over the screen: 1500x900 wanted, room for 1366x700 and a
  // minimum of 1000x760 give 1366x760.
  return wanted.boundedTo(room).expandedTo(minimum);
}

}  // namespace marlowen
