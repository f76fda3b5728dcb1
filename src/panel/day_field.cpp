/*
 * Turns typed text or a calendar click into one optional day and keeps the entry, the calendar and
 * day_ in step. Typed text goes through parse_day when editing ends, while a picked day is already
 * a date; both then reach set_day, which alone writes day_ and emits day_changed. Text that is no
 * day stops in take_typed_day, so day_ keeps its last value while the entry shows the text in red.
 * The calendar is brought up to date as its menu opens.
 */
#include "panel/day_field.h"

#include <QBoxLayout>
#include <QLocale>
#include <QRegularExpression>
#include <QTextCharFormat>
#include <QWidgetAction>

namespace marlowen {

namespace {

constexpr const char* DAY_FORMAT = "yyyy-MM-dd";
constexpr const char* BAD_DAY_TIP = "日期应写作 YYYY-MM-DD，如 2026-12-18";
// The entry's width, in average characters: a day and its clear button.
constexpr int DAY_CHARS = 12;

// `text` with full-width digits made ASCII and every separator a day may be written with
// made '-'.
QString plain_day_text(const QString& text) {
  QString plain;
  for (const QChar c : text.trimmed()) {
    // Full-width digits run in order from U+FF10, so U+FF17 less 0xFF10 is 7 and becomes '7'.
    if (c >= QChar(0xFF10) && c <= QChar(0xFF19)) {
      plain += QChar(u'0' + (c.unicode() - 0xFF10));
    } else if (QStringView(u"－−‐／/．.").contains(c)) {
      plain += u'-';
    } else {
      plain += c;
    }
  }
  return plain;
}

}  // namespace

std::optional<QDate> parse_day(const QString& text) {
  const QString plain = plain_day_text(text);
  // An empty text is a valid answer, a null date inside the optional; nullopt is kept for text
  // that names no day.
  if (plain.isEmpty()) return QDate();
  static const QRegularExpression DAY(QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})$"));
  const QRegularExpressionMatch match = DAY.match(plain);
  if (!match.hasMatch()) return std::nullopt;
  const QDate day(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  // The pattern checks only the shape: 2026-2-30 matches it and is turned down here.
  if (!day.isValid()) return std::nullopt;
  return day;
}

DayField::DayField(QWidget* parent, const char* name) : QWidget(parent) {
  const QString base = QString::fromUtf8(name);
  setObjectName(base);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  text_ = new QLineEdit(this);
  text_->setObjectName(base + QStringLiteral("_text"));
  text_->setPlaceholderText(QStringLiteral("不限"));
  text_->setClearButtonEnabled(true);
  text_->setMinimumWidth(text_->fontMetrics().averageCharWidth() * DAY_CHARS);
  text_->setMaximumWidth(text_->minimumWidth() * 3 / 2);
  row->addWidget(text_);
  calendar_button_ = new QToolButton(this);
  calendar_button_->setObjectName(base + QStringLiteral("_calendar_button"));
  calendar_button_->setText(QStringLiteral("…"));
  calendar_button_->setToolTip(QStringLiteral("在日历中选择"));
  calendar_button_->setPopupMode(QToolButton::InstantPopup);
  row->addWidget(calendar_button_);

  calendar_menu_ = new QMenu(this);
  calendar_ = new QCalendarWidget(calendar_menu_);
  calendar_->setObjectName(base + QStringLiteral("_calendar"));
  calendar_->setLocale(QLocale(QLocale::Chinese, QLocale::China));
  calendar_->setFirstDayOfWeek(Qt::Monday);
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  auto* holder = new QWidgetAction(calendar_menu_);
  holder->setDefaultWidget(calendar_);
  calendar_menu_->addAction(holder);
  calendar_button_->setMenu(calendar_menu_);

  connect(calendar_menu_, &QMenu::aboutToShow, this, &DayField::prepare_calendar);
  connect(calendar_, &QCalendarWidget::clicked, this, [this](const QDate& picked) {
    set_day(picked);
    calendar_menu_->close();
  });
  // Judged on Enter or when the focus leaves, so a half-typed day is not marked while the user is
  // still typing.
  connect(text_, &QLineEdit::editingFinished, this, &DayField::take_typed_day);
  connect(text_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (text.isEmpty()) set_day(QDate());  // the clear button, or everything deleted
  });
}

void DayField::set_day(const QDate& day) {
  // Reset before the early return below, since a day equal to day_ must also remove the red of a
  // bad text.
  text_->setPalette(QPalette());
  text_->setToolTip({});
  const QString shown = day.isNull() ? QString() : day.toString(QString::fromLatin1(DAY_FORMAT));
  // Setting an empty text calls set_day again through textChanged. That inner call stores the null
  // date and emits; back here day equals day_, so day_changed goes out once.
  if (text_->text() != shown) text_->setText(shown);
  if (day == day_) return;
  day_ = day;
  emit day_changed();
}

void DayField::take_typed_day() {
  const std::optional<QDate> typed = parse_day(text_->text());
  if (typed) {
    set_day(*typed);
    return;
  }
  QPalette marked = text_->palette();
  marked.setColor(QPalette::Text, Qt::red);
  text_->setPalette(marked);
  text_->setToolTip(QString::fromUtf8(BAD_DAY_TIP));
}

void DayField::prepare_calendar() {
  const QDate today = QDate::currentDate();
  QTextCharFormat marked;
  marked.setFontWeight(QFont::Bold);
  marked.setFontUnderline(true);
  marked.setForeground(palette().brush(QPalette::Highlight));
  calendar_->setDateTextFormat(QDate(), QTextCharFormat());  // a day marked before
  calendar_->setDateTextFormat(today, marked);
  calendar_->setSelectedDate(day_.isNull() ? today : day_);
  // The selection may be unchanged since the user last leafed to another month, so the page is
  // turned back separately.
  calendar_->setCurrentPage(calendar_->selectedDate().year(), calendar_->selectedDate().month());
}

void DayField::open_calendar() {
  // Showing the menu raises aboutToShow, so prepare_calendar runs on this path too.
  calendar_menu_->popup(calendar_button_->mapToGlobal(QPoint(0, calendar_button_->height())));
}

}  // namespace marlowen
