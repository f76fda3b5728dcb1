#include "panel/run_summary.h"

#include <variant>

namespace marlowen {

namespace {

// How the line starts that says the run went on without its picture library.
constexpr std::string_view LIBRARY_OFF_LINE_START = "[WARN] 图库暂不可用";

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

void RunSummary::count(std::string_view line) {
  if (line.starts_with("[ERROR ") || line.starts_with("[FATAL]")) ++failures_;
  // A picture's conversion or write failed, or the library held the picture already.
  if (line.starts_with("[WARN r") || line.starts_with("[SKIP r")) ++skipped_;
  if (line.starts_with(LIBRARY_OFF_LINE_START)) library_off_ = true;
}

void RunSummary::count(const StatusEvent& event) {
  if (const Totals* totals = totals_of(event)) {
    attempt_rounds_ = totals->first;
  } else if (const auto* saved = std::get_if<PictureSaved>(&event)) {
    ++(saved->upgraded ? upgraded_ : saved_);
  } else if (std::get<TabActivity>(event).kind == TabActivity::Kind::restart_wait) {
    // A new attempt counts its rounds from zero again.
    earlier_attempts_rounds_ += attempt_rounds_;
    attempt_rounds_ = 0;
  }
}

QString RunSummary::text() const {
  const QString counts =
      QStringLiteral(
          "[DONE] 本次运行：轮次 %1，新保存 %2 张，更新 %3 张，跳过 %4 张，失败 %5 次，用时 %6")
          .arg(earlier_attempts_rounds_ + attempt_rounds_)
          .arg(saved_)
          .arg(upgraded_)
          .arg(skipped_)
          .arg(failures_)
          .arg(duration_text(clock_.isValid() ? clock_.elapsed() / 1000 : 0));
  return library_off_ ? counts + QStringLiteral("；图库曾暂不可用，图片已照常保存") : counts;
}

}  // namespace marlowen
