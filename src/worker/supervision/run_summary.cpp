/*
 * Counts a run's status events and turns the counts into one closing log line. Each event goes
 * into the shared totals and then into at most one branch of counters here. The elapsed time and
 * the rounds cut short are worked out from the steady clock when asked, so text() describes the
 * moment of its call.
 */
#include "worker/supervision/run_summary.h"

#include <variant>

namespace marlowen {

namespace {

// Leading units that would be zero are dropped: 3725 gives 1, 2 and 5, while 365 gives just 6 and
// 5.
std::string duration_text(int64_t seconds) {
  const std::string hours = std::to_string(seconds / 3600);
  const std::string minutes = std::to_string(seconds / 60 % 60);
  const std::string rest = std::to_string(seconds % 60);
  if (seconds >= 3600) return hours + " 小时 " + minutes + " 分 " + rest + " 秒";
  if (seconds >= 60) return minutes + " 分 " + rest + " 秒";
  return rest + " 秒";
}

}  // namespace

// A fresh object also brings a fresh started_, through its default initialiser.
void RunSummary::restart() {
  *this = RunSummary();
}

void RunSummary::count(const StatusEvent& event) {
  totals_.take(event);
  if (const auto* saved = std::get_if<PictureSaved>(&event)) {
    if (saved->upgraded) ++upgraded_;
  } else if (const auto* failed = std::get_if<RunFailed>(&event)) {
    ++failures_;
    // An empty label means that a whole attempt failed, which adds to the failures but not to the
    // rounds ended.
    if (!failed->label.empty()) ++failed_rounds_;
  } else if (const auto* skipped = std::get_if<PictureSkipped>(&event)) {
    // A set, so the same file skipped twice counts once.
    skipped_.insert(skipped->path);
  } else if (const auto* lost = std::get_if<PicturesLost>(&event)) {
    lost_ += lost->count;
  } else if (std::holds_alternative<LibraryOff>(event)) {
    library_off_ = true;
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    activities_[activity->label] = *activity;
    // Tabs may report out of order: round 4 heard after round 5 leaves 5.
    last_round_begun_ = std::max(last_round_begun_, activity->round_no);
  }
}

int64_t RunSummary::rounds_cut() const {
  const auto now = std::chrono::steady_clock::now();
  int64_t cut = 0;
  for (const auto& [label, activity] : activities_) {
    // The condition adds 1 or 0. A listening tab whose wait has already run out is not counted as
    // cut.
    cut += activity.kind == TabActivity::Kind::kListening && activity.ends_at > now;
  }
  return cut;
}

std::string RunSummary::text() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  std::string line = "[DONE] 本次运行：轮次 " + std::to_string(rounds()) + "，";
  if (const int64_t cut = rounds_cut(); cut > 0) line += "中断 " + std::to_string(cut) + " 轮，";
  line += "新保存 " + std::to_string(saved_total()) + " 张，更新 " + std::to_string(upgraded_) +
          " 张，跳过 " + std::to_string(skipped_.size()) + " 张，";
  if (lost_ > 0) line += "丢失 " + std::to_string(lost_) + " 张，";
  line += "失败 " + std::to_string(failures_) + " 次，用时 " + duration_text(elapsed.count());
  return library_off_ ? line + "；图库曾暂不可用，图片已照常保存" : line;
}

}  // namespace marlowen
