/*
 * Tallies a run's status events and words the result as one log line. restart() has to come first,
 * as it zeroes the tallies and starts the clock that text() reads. Totals arrive per attempt, so
 * count() keeps the current attempt apart from the sum of the earlier ones.
 */
#include "panel/run_summary.h"

#include <variant>

namespace marlowen {

namespace {

// Leading zero units are dropped, inner ones kept: 365 gives 6 分 5 秒, 3605 gives 1 小时 0 分 5 秒.
QString duration_text(int64_t seconds) {
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds / 60 % 60;
  const int64_t rest = seconds % 60;
  if (hours > 0) return QStringLiteral("%1 小时 %2 分 %3 秒").arg(hours).arg(minutes).arg(rest);
  if (minutes > 0) return QStringLiteral("%1 分 %2 秒").arg(minutes).arg(rest);
  return QStringLiteral("%1 秒").arg(rest);
}

}  // namespace

void RunSummary::restart() {
  *this = RunSummary();
  clock_.start();
}

void RunSummary::count(const StatusEvent& event) {
  if (const Totals* totals = totals_of(event)) {
    // Replaced, not added: an event carries the attempt's running totals.
    attempt_ = *totals;
  } else if (const auto* saved = std::get_if<PictureSaved>(&event)) {
    if (saved->upgraded) ++upgraded_;
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    if (activity->kind != TabActivity::Kind::kRestartWait) return;
    // A new attempt counts from zero again.
    earlier_attempts_.first += attempt_.first;
    // Zeroing attempt_ after the addition means that a second restart-wait event before new totals
    // adds nothing twice.
    earlier_attempts_.second += attempt_.second;
    attempt_ = {0, 0};
  } else if (const auto* failed = std::get_if<RunFailed>(&event)) {
    ++failures_;
    // A failure without a tab label counts as a failure but not as a failed round.
    if (!failed->label.empty()) ++failed_rounds_;
  } else if (const auto* skipped = std::get_if<PictureSkipped>(&event)) {
    skipped_.insert(skipped->path);
  } else if (const auto* lost = std::get_if<PicturesLost>(&event)) {
    lost_ += lost->count;
  } else if (std::holds_alternative<LibraryOff>(event)) {
    library_off_ = true;
  }
}

QString RunSummary::text() const {
  const QString lost = lost_ > 0 ? QStringLiteral("丢失 %1 张，").arg(lost_) : QString();
  const QString counts =
      QStringLiteral(
          "[DONE] 本次运行：轮次 %1，新保存 %2 张，更新 %3 张，跳过 %4 张，%5失败 %6 次，用时 %7")
          .arg(rounds())
          .arg(saved_total())
          .arg(upgraded_)
          .arg(static_cast<qsizetype>(skipped_.size()))
          .arg(lost)
          .arg(failures_)
          .arg(duration_text(clock_.isValid() ? clock_.elapsed() / 1000 : 0));
  return library_off_ ? counts + QStringLiteral("；图库曾暂不可用，图片已照常保存") : counts;
}

}  // namespace marlowen
