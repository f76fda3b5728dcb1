// A field for one day, or none ("不限"): typed as YYYY-MM-DD (full-width digits too) or
// picked in a calendar in Chinese that opens at the day shown, or at today's month with
// today marked; its clear button goes back to no day.
#pragma once

#include <QCalendarWidget>
#include <QDate>
#include <QLineEdit>
#include <QMenu>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <optional>

namespace marlowen {

// The day `text` names as YYYY-MM-DD (month and day may have one digit; full-width digits
// and hyphens, '/' and '.' are taken too, blanks around ignored); a null date for an empty
// text, nothing for a text that is no day. Never fails.
std::optional<QDate> parse_day(const QString& text);

// The field. GUI thread only; owned by its Qt parent. Its children by object name:
// "{name}_text" (the entry), "{name}_calendar_button" and "{name}_calendar", where
// {name} is the field's own.
class DayField final : public QWidget {
  Q_OBJECT

 public:
  DayField(QWidget* parent, const char* name);

  // The day shown; a null date for none.
  QDate day() const { return day_; }
  // Shows `day` (a null date: none). Emits day_changed when it changes.
  void set_day(const QDate& day);
  // The calendar of the field's button; for tests and tools.
  QCalendarWidget* calendar() const { return calendar_; }
  // Opens the calendar, as a click on the field's button does.
  void open_calendar();

 signals:
  // The day shown changed, by typing, picking or clearing.
  void day_changed();

 private:
  // Takes the entry's text when it names a day (or none); else marks it and keeps the
  // day shown before.
  void take_typed_day();
  // Points the calendar at the day shown, or at today's month, with today marked.
  void prepare_calendar();

  QDate day_;
  QLineEdit* text_ = nullptr;
  QToolButton* calendar_button_ = nullptr;
  QMenu* calendar_menu_ = nullptr;
  QCalendarWidget* calendar_ = nullptr;
};

}  // namespace marlowen
