// The one-line summary that the window logs when a run ends.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <string_view>

#include "common/sync_queue.h"

namespace marlowen {

// Counts what one Start's run reported, across its attempts. GUI thread only.
class RunSummary {
 public:
  // Starts counting afresh, and the clock.
  void restart();
  // Counts a log line of the run: failed rounds and attempts, pictures given up or
  // skipped as held by the library, the library left off.
  void count(std::string_view line);
  // Counts a status event: rounds, new and upgraded pictures, a new attempt.
  void count(const StatusEvent& event);
  // "[DONE] 本次运行：轮次 3，新保存 12 张，更新 2 张，跳过 1 张，失败 0 次，用时 6 分 5 秒",
  // followed by "；图库曾暂不可用，图片已照常保存" when an attempt went on without its library.
  QString text() const;

 private:
  QElapsedTimer clock_;
  int64_t earlier_attempts_rounds_ = 0;
  int64_t attempt_rounds_ = 0;
  int64_t saved_ = 0;
  int64_t upgraded_ = 0;
  int64_t skipped_ = 0;   // pictures not saved: warned about, or held by the library
  int64_t failures_ = 0;  // failed rounds and failed attempts
  bool library_off_ = false;
};

}  // namespace marlowen
