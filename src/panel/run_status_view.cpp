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

const char* activity_text(TabActivity::Kind kind) {
  switch (kind) {
    case TabActivity::Kind::kListening:
      return "监听中";
    case TabActivity::Kind::kResting:
      return "休息中";
    case TabActivity::Kind::kStartingBrowser:
      return "正在启动浏览器";
    case TabActivity::Kind::kTyping:
      return "正在输入提示词";
    case TabActivity::Kind::kRestartWait:
      break;
  }
  return "等待重启";
}

// True for the activities that last a set time, which the line counts down.
bool is_timed(TabActivity::Kind kind) {
  return kind != TabActivity::Kind::kStartingBrowser && kind != TabActivity::Kind::kTyping;
}

// Whole seconds until `activity` ends, never below zero.
int64_t seconds_left(const TabActivity& activity, std::chrono::steady_clock::time_point now) {
  return std::max<int64_t>(0,
                           std::chrono::ceil<std::chrono::seconds>(activity.ends_at - now).count());
}

}  // namespace

QString totals_text(int64_t rounds, int64_t saved) {
  return QStringLiteral("轮次：%1   已保存：%2").arg(rounds).arg(saved);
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
  std::sort(tabs.begin(), tabs.end(), [](const TabActivity* a, const TabActivity* b) {
    return std::pair(a->label.size(), a->label) < std::pair(b->label.size(), b->label);
  });
  QStringList parts;
  for (const TabActivity* tab : tabs) {
    QString part =
        QStringLiteral("%1：%2").arg(qstr(tab->label), QString::fromUtf8(activity_text(tab->kind)));
    if (is_timed(tab->kind)) part += QStringLiteral("，剩余 %1 秒").arg(seconds_left(*tab, now));
    parts.append(part);
  }
  return parts.join(QStringLiteral("   "));
}

QString stopping_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now) {
  int64_t longest = -1;  // the last listening tab's time left; none listens: -1
  for (const auto& [label, activity] : activities) {
    if (activity.kind == TabActivity::Kind::kListening) {
      longest = std::max(longest, seconds_left(activity, now));
    }
  }
  if (longest < 0) return QStringLiteral("正在停止，请稍候…");
  return QStringLiteral("本轮监听结束后停止（约 %1 秒），以免丢图；再按“立即停止”可马上结束")
      .arg(longest);
}

RunStatusView::RunStatusView(QWidget* window)
    : lbl_stat_(named(new QLabel(totals_text(0, 0), window), "lbl_stat")),
      lbl_progress_(named(new QLabel(window), "lbl_progress")),
      bar_rounds_(named(new QProgressBar(window), "bar_rounds")),
      lbl_warning_(named(new QLabel(window), "lbl_warning")),
      lbl_plan_(named(new QLabel(window), "lbl_plan")) {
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
}

void RunStatusView::run_started(int64_t max_rounds) {
  activities_.clear();
  stopping_ = false;
  bar_rounds_->setVisible(max_rounds > 0);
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
    activities_[activity->label] = *activity;
  } else if (const auto* plan = std::get_if<PlanProgress>(&event)) {
    lbl_plan_->setText(plan_text(*plan));
    lbl_plan_->show();
  }
}

void RunStatusView::follow_picture_warning(const PictureWarning& warning) {
  // A tab shows one warning at a time: a new one, or its clearing, replaces the one shown.
  std::erase_if(warnings_,
                [&](const PictureWarning& shown) { return shown.label == warning.label; });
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
  rounds_ = summary.rounds_begun();
  saved_ = summary.saved_total();
  lbl_stat_->setText(totals_text(rounds_, saved_));
  bar_rounds_->setValue(
      static_cast<int>(std::min<int64_t>(summary.rounds_ended(), bar_rounds_->maximum())));
}

void RunStatusView::stop_requested() {
  stopping_ = true;
  show_progress();
}

void RunStatusView::show_progress() {
  const auto now = std::chrono::steady_clock::now();
  lbl_progress_->setText(stopping_ ? stopping_text(activities_, now)
                                   : progress_text(activities_, now));
}

void RunStatusView::run_ended() {
  activities_.clear();
  stopping_ = false;
  show_progress();
}

}  // namespace marlowen
