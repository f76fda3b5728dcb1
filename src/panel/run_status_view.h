// The run's state as the window shows it: the counters of rounds and saves (across the
// run's attempts), the rounds bar, what each tab is doing and for how long, and the tabs'
// warnings that no picture arrives any more.
#pragma once

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/status_events.h"
#include "worker/supervision/run_summary.h"

namespace marlowen {

// "轮次：{rounds}   已保存：{saved}", the counters' text.
QString totals_text(int64_t rounds, int64_t saved);
// What the page asks of the run, as the hold row says it: for a person "{reason}：“{text}”。
// 请在浏览器中登录或完成验证后按“继续”，或等待每 {interval} 秒一次的自动检查。"; for a wait
// "{reason}：“{text}”，所有页签暂停，剩余 {n} 秒". Empty when the page asks nothing.
QString hold_text(const PageHold& hold, int64_t person_check_interval,
                  std::chrono::steady_clock::time_point now);
// "计划：{done}/{total} 条提示词已完成，共 {saved}/{wanted} 张", the plan line's text.
QString plan_text(const PlanProgress& plan);
// What each tab is doing and how long until it ends, tabs in the order of their numbers:
// "p1：监听中，剩余 37 秒   p2：休息中，剩余 120 秒".
QString progress_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now);

// The status widgets of the window. GUI thread only; the widgets are children of the
// window given at construction, owned by Qt and placed by the window: the hold row
// (`lbl_page_hold`, red, and `btn_resume`, 继续, shown while the page asks a person or a
// wait of the run) above its buttons row, `lbl_stat` in that row, the progress row (`lbl_progress`,
// `bar_rounds`) and the warning row
// (`lbl_warning`, red, hidden while no tab warns) under the library line, and the plan
// row (`lbl_plan`, hidden while the run has no target per prompt) between them.
class RunStatusView final {
 public:
  explicit RunStatusView(QWidget* window);
  RunStatusView(const RunStatusView&) = delete;
  RunStatusView& operator=(const RunStatusView&) = delete;

  QLabel* counters() const { return lbl_stat_; }
  QLayout* progress_row() const { return progress_row_; }
  QLayout* warning_row() const { return warning_row_; }
  QLayout* plan_row() const { return plan_row_; }
  QLayout* hold_row() const { return hold_row_; }
  // 继续: asks the tabs that wait for a person to look at their page at once.
  QPushButton* resume_button() const { return btn_resume_; }

  // A run starts: no tab is doing anything yet nor warns; the rounds bar shows when the
  // run has a round limit, `max_rounds` > 0; the plan line is hidden until the run says
  // where its plan stands, the hold row until the page asks anything of the run (a
  // person is looked for every `person_check_interval` seconds).
  void run_started(int64_t max_rounds, int64_t person_check_interval);
  // Follows a tab's activity or no-picture warning, the plan's progress (the plan line,
  // shown from then on) and what the page asks of the run (the hold row); other events
  // change nothing here.
  void show_event(const StatusEvent& event);
  // Shows the run's rounds and saves so far, across its attempts.
  void show_totals(const RunSummary& summary);
  // Rewrites the progress line from what each tab is doing now, and the hold row's
  // countdown.
  void show_progress();
  // The run has ended: no tab is doing anything any more.
  void run_ended();

  int64_t rounds() const { return rounds_; }
  int64_t saved() const { return saved_; }

 private:
  // Shows `warning` for its tab in place of the tab's warning shown before, or, cleared,
  // removes that one; another tab's warning stays.
  void follow_picture_warning(const PictureWarning& warning);
  // Draws the warning row from warnings_.
  void show_warnings();
  // Draws the hold row from hold_.
  void show_hold();

  QLabel* lbl_stat_;
  QLabel* lbl_progress_;
  QProgressBar* bar_rounds_;
  QLabel* lbl_warning_;
  QLabel* lbl_plan_;
  QLabel* lbl_page_hold_;
  QPushButton* btn_resume_;
  QLayout* progress_row_;
  QLayout* warning_row_;
  QLayout* plan_row_;
  QLayout* hold_row_;
  PageHold hold_;  // what the page last asked of the run
  int64_t person_check_interval_ = 0;
  std::map<std::string, TabActivity> activities_;  // by tab label
  std::vector<PictureWarning> warnings_;           // shown, one per tab, oldest first
  int64_t rounds_ = 0;
  int64_t saved_ = 0;
};

}  // namespace marlowen
