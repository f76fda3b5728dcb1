// The run's state as the window shows it: the counters of rounds and saves (across the
// run's attempts), the rounds bar, what each tab is doing and for how long, and the tabs'
// warnings that no picture arrives any more.
#pragma once

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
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
// "计划：{done}/{total} 条提示词已完成，共 {saved}/{wanted} 张", the plan line's text.
QString plan_text(const PlanProgress& plan);
// What each tab is doing and how long until it ends, tabs in the order of their numbers:
// "p1：监听中，剩余 37 秒   p2：休息中，剩余 120 秒".
// Activities without a set length show without a count: "p1：正在输入提示词".
QString progress_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now);
// The progress line once Stop was pressed: how long until the last listening tab's round
// ends, "本轮监听结束后停止（约 37 秒），以免丢图；再按“立即停止”可马上结束", or, with no
// tab listening, that the run is stopping.
QString stopping_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now);

// The status widgets of the window. GUI thread only; the widgets are children of the
// window given at construction, owned by Qt and placed by the window: `lbl_stat` in
// its buttons row, the progress row (`lbl_progress`, `bar_rounds`) and the warning row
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

  // A run starts: no tab is doing anything yet nor warns; the rounds bar shows when the
  // run has a round limit, `max_rounds` > 0; the plan line is hidden until the run says
  // where its plan stands.
  void run_started(int64_t max_rounds);
  // Follows a tab's activity or no-picture warning, and the plan's progress (the plan
  // line, shown from then on); other events change nothing here.
  void show_event(const StatusEvent& event);
  // Shows the run's rounds begun and saves so far, across its attempts.
  void show_totals(const RunSummary& summary);
  // Stop was pressed: the progress line counts down to the end of the rounds under way
  // (stopping_text) until the run ends.
  void stop_requested();
  // Rewrites the progress line from what each tab is doing now.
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

  QLabel* lbl_stat_;
  QLabel* lbl_progress_;
  QProgressBar* bar_rounds_;
  QLabel* lbl_warning_;
  QLabel* lbl_plan_;
  QLayout* progress_row_;
  QLayout* warning_row_;
  QLayout* plan_row_;
  std::map<std::string, TabActivity> activities_;  // by tab label
  std::vector<PictureWarning> warnings_;           // shown, one per tab, oldest first
  bool stopping_ = false;                          // from Stop to the run's end
  int64_t rounds_ = 0;
  int64_t saved_ = 0;
};

}  // namespace marlowen
