/*
 * Turns the run's status events into the texts and visibility of the window's status widgets.
 * show_event() stores each activity or hold under its latest value and draws plan, warnings and
 * hold at once, while the activity line waits for the next show_progress(). The remaining times
 * are worked out from the steady clock at drawing time, so show_progress() has to be called
 * repeatedly for a countdown to move. run_started() clears the state of the run before it, and
 * run_ended() clears only activities and hold.
 */
#include "panel/run_status_view.h"

#include <QStringList>
#include <algorithm>
#include <climits>
#include <variant>
#include <vector>

#include "panel/widgets.h"

namespace marlowen {

namespace {

// Width of the rounds progress bar, in pixels: room for "9999 / 9999 轮".
constexpr int ROUNDS_BAR_WIDTH = 240;

QString qstr(const std::string& text) {
  return QString::fromStdString(text);
}

// The literals are UTF-8, so callers decode them with fromUtf8. The switch has no default and
// kRestartWait leaves it for the final return, which also covers a value outside the enumerators.
const char* activity_text(TabActivity::Kind kind) {
  switch (kind) {
    case TabActivity::Kind::kListening:
      return "监听中";
    case TabActivity::Kind::kResting:
      return "休息中";
    case TabActivity::Kind::kBackingOff:
      return "暂停中";
    case TabActivity::Kind::kPersonCheck:
      return "等待人工处理";
    case TabActivity::Kind::kRestartWait:
      break;
  }
  return "等待重启";
}

}  // namespace

QString totals_text(int64_t rounds, int64_t saved) {
  return QStringLiteral("轮次：%1   已保存：%2").arg(rounds).arg(saved);
}

QString hold_text(const PageHold& hold, int64_t person_check_interval,
                  std::chrono::steady_clock::time_point now) {
  // Both strings go into one arg() call, so a "%2" inside the reason is not taken for a
  // placeholder.
  const QString said = QStringLiteral("%1：“%2”").arg(qstr(hold.reason), qstr(hold.text));
  switch (hold.kind) {
    case PageHold::Kind::kNeedsPerson:
      // arg() binds to the literal before the + joins it to `said`, so a "%1" in the page's own
      // text stays as it is.
      return said + QStringLiteral(
                        "。请在浏览器中登录或完成验证后按“继续”，或等待每 %1 秒一次的自动检查。")
                        .arg(person_check_interval);
    case PageHold::Kind::kBackingOff: {
      // Rounded up: with 0.2 seconds left the row still says 1.
      const auto left = std::chrono::ceil<std::chrono::seconds>(hold.ends_at - now).count();
      // A wait that has run out gives an empty text, by which show_hold() hides the label without
      // any further event.
      if (left <= 0) return {};
      return said + QStringLiteral("，所有页签暂停，剩余 %1 秒").arg(left);
    }
    case PageHold::Kind::kNone:
      break;
  }
  return {};
}

QString plan_text(const PlanProgress& plan) {
  return QStringLiteral("计划：%1/%2 条提示词已完成，共 %3/%4 张")
      .arg(plan.done)
      .arg(plan.total)
      .arg(plan.saved)
      .arg(plan.wanted);
}

QString progress_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now) {
  std::vector<const TabActivity*> tabs;
  for (const auto& [label, activity] : activities) tabs.push_back(&activity);
  // Shorter labels come first, then alphabetical order, which puts p2 before p10; the map's own
  // order would put p10 first.
  std::sort(tabs.begin(), tabs.end(), [](const TabActivity* a, const TabActivity* b) {
    return std::pair(a->label.size(), a->label) < std::pair(b->label.size(), b->label);
  });
  QStringList parts;
  for (const TabActivity* tab : tabs) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(tab->ends_at - now);
    // An activity past its end stays at 0 seconds until the tab's next event replaces it.
    parts.append(QStringLiteral("%1：%2，剩余 %3 秒")
                     .arg(qstr(tab->label), QString::fromUtf8(activity_text(tab->kind)))
                     .arg(std::max<int64_t>(0, left.count())));
  }
  return parts.join(QStringLiteral("   "));
}

// Gives every widget the window as parent, but only builds the rows; the window fetches them
// through the accessors and places them. Bar, warning and plan start hidden, and the closing
// show_hold() sets the hold row's visibility by the same rule as later.
RunStatusView::RunStatusView(QWidget* window)
    : lbl_stat_(named(new QLabel(totals_text(0, 0), window), "lbl_stat")),
      lbl_progress_(named(new QLabel(window), "lbl_progress")),
      bar_rounds_(named(new QProgressBar(window), "bar_rounds")),
      lbl_warning_(named(new QLabel(window), "lbl_warning")),
      lbl_plan_(named(new QLabel(window), "lbl_plan")),
      lbl_page_hold_(named(new QLabel(window), "lbl_page_hold")),
      btn_resume_(named(new QPushButton(QStringLiteral("继续"), window), "btn_resume")) {
  QHBoxLayout* row = new_row();
  place(row, lbl_progress_);
  row->addStretch(1);
  place(row, bar_rounds_, FIELD_GAP);
  progress_row_ = row;
  bar_rounds_->setFormat(QStringLiteral("%v / %m 轮"));
  bar_rounds_->setFixedWidth(ROUNDS_BAR_WIDTH);
  bar_rounds_->hide();
  lbl_warning_->setStyleSheet(QStringLiteral("color: red;"));
  lbl_warning_->hide();
  warning_row_ = row_of(lbl_warning_);
  lbl_plan_->hide();
  plan_row_ = row_of(lbl_plan_);
  QHBoxLayout* hold = new_row();
  place(hold, lbl_page_hold_);
  place(hold, btn_resume_, FIELD_GAP);
  hold->addStretch(1);
  hold_row_ = hold;
  lbl_page_hold_->setStyleSheet(QStringLiteral("color: red;"));
  lbl_page_hold_->setWordWrap(true);
  show_hold();
}

// Resets what the previous run left, including the warnings and plan line that run_ended() keeps.
// The counters stay as they are until the next show_totals().
void RunStatusView::run_started(int64_t max_rounds, int64_t person_check_interval) {
  activities_.clear();
  hold_ = {};
  person_check_interval_ = person_check_interval;
  show_hold();
  bar_rounds_->setVisible(max_rounds > 0);
  // The bar counts in int, so a larger limit is capped at INT_MAX before the cast.
  bar_rounds_->setRange(0, static_cast<int>(std::min<int64_t>(max_rounds, INT_MAX)));
  warnings_.clear();  // a new run has received nothing yet, nor missed anything
  show_warnings();
  lbl_plan_->clear();
  lbl_plan_->hide();
}

void RunStatusView::show_event(const StatusEvent& event) {
  if (const auto* warning = std::get_if<PictureWarning>(&event)) {
    follow_picture_warning(*warning);
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    // Keyed by label, so a tab's new activity replaces its last one.
    activities_[activity->label] = *activity;
  } else if (const auto* plan = std::get_if<PlanProgress>(&event)) {
    lbl_plan_->setText(plan_text(*plan));
    lbl_plan_->show();
  } else if (const auto* hold = std::get_if<PageHold>(&event)) {
    hold_ = *hold;
    show_hold();
  }
}

void RunStatusView::show_hold() {
  const QString text = hold_text(hold_, person_check_interval_, std::chrono::steady_clock::now());
  lbl_page_hold_->setText(text);
  lbl_page_hold_->setVisible(!text.isEmpty());
  // Follows the kind, not the text: a timed wait shows its message without the button.
  btn_resume_->setVisible(hold_.kind == PageHold::Kind::kNeedsPerson);
}

void RunStatusView::follow_picture_warning(const PictureWarning& warning) {
  // A tab shows one warning at a time: a new one, or its clearing, replaces the one shown.
  std::erase_if(warnings_,
                [&](const PictureWarning& shown) { return shown.label == warning.label; });
  // A tab that warns again moves to the end of the list; an empty text leaves it removed.
  if (!warning.text.empty()) warnings_.push_back(warning);
  show_warnings();
}

void RunStatusView::show_warnings() {
  QStringList lines;
  for (const PictureWarning& warning : warnings_) lines.append(qstr(warning.text));
  lbl_warning_->setText(lines.join(u'\n'));
  lbl_warning_->setVisible(!warnings_.empty());
}

void RunStatusView::show_totals(const RunSummary& summary) {
  rounds_ = summary.rounds();
  saved_ = summary.saved_total();
  lbl_stat_->setText(totals_text(rounds_, saved_));
  // The bar follows ended rounds, while the label shows rounds(). The value is capped because
  // QProgressBar ignores one above its maximum: 12 ended rounds with a limit of 10 fill the bar.
  bar_rounds_->setValue(
      static_cast<int>(std::min<int64_t>(summary.rounds_ended(), bar_rounds_->maximum())));
}

void RunStatusView::show_progress() {
  lbl_progress_->setText(progress_text(activities_, std::chrono::steady_clock::now()));
  show_hold();
}

// With no activities left, show_progress() writes an empty line and also redraws the cleared hold
// row.
void RunStatusView::run_ended() {
  activities_.clear();
  hold_ = {};
  show_progress();
}

}  // namespace marlowen
