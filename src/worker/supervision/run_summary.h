// What one run has done so far, across its attempts: the window's counters, the headless
// runner's totals, and the one-line summary either logs when the run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/status_events.h"

namespace marlowen {

// Counts what one run reported, across its attempts. Used by one thread at a time.
class RunSummary {
 public:
  // Starts counting afresh, and the clock.
  void restart();
  // Counts a status event: rounds, new and upgraded pictures, skipped and lost ones,
  // failed rounds and attempts, a new attempt (whose totals count from zero), the library
  // left off.
  void count(const StatusEvent& event);

  // Rounds that ended well, across the attempts, as their totals say.
  int64_t rounds() const { return totals_.sum().rounds; }
  // Rounds that ended, well or failed, across the attempts.
  int64_t rounds_ended() const { return rounds() + failed_rounds_; }
  // New pictures saved, across the attempts, as their totals say.
  int64_t saved_total() const { return totals_.sum().saved; }
  // Pictures lost because their files could not be written, across the attempts.
  int64_t unwritten() const { return unwritten_; }

  // "[DONE] 本次运行：轮次 3，新保存 12 张，更新 2 张，跳过 1 张，失败 0 次，用时 6 分 5 秒",
  // with "丢失 {n} 张，" before "失败" when pictures were lost, and followed by
  // "；图库曾暂不可用，图片已照常保存" when an attempt went on without its library.
  std::string text() const;

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  RunTotals totals_;
  int64_t failed_rounds_ = 0;
  int64_t upgraded_ = 0;
  std::set<std::filesystem::path> skipped_;  // each picture once, by the file that holds it
  int64_t lost_ = 0;
  int64_t unwritten_ = 0;  // of lost_
  int64_t failures_ = 0;   // failed rounds and failed attempts
  bool library_off_ = false;
};

}  // namespace marlowen
