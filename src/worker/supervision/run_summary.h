// What one run has done so far, across its attempts: the window's counters, the headless
// runner's totals, and the one-line summary either logs when the run ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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
  // Rounds begun across the attempts, those under way and those cut short included (a
  // tab typing or listening names its round); at least rounds().
  int64_t rounds_begun() const { return std::max(rounds(), last_round_begun_); }
  // Rounds whose wait was still under way when last heard of: a run that ended now cut
  // them short.
  int64_t rounds_cut() const;
  // New pictures saved, across the attempts, as their totals say.
  int64_t saved_total() const { return totals_.sum().saved; }

  // "[DONE] 本次运行：轮次 3，新保存 12 张，更新 2 张，跳过 1 张，失败 0 次，用时 6 分 5 秒",
  // with "中断 {n} 轮，" after the rounds when rounds were cut short while they listened
  // (the window closed, or a second Stop, before their wait ran out), "丢失 {n} 张，"
  // before "失败" when pictures were lost, and followed by
  // "；图库曾暂不可用，图片已照常保存" when an attempt went on without its library.
  std::string text() const;

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  RunTotals totals_;
  int64_t failed_rounds_ = 0;
  int64_t last_round_begun_ = 0;  // the highest round number a tab typed or listened in
  std::map<std::string, TabActivity> activities_;  // each tab's latest, by label
  int64_t upgraded_ = 0;
  std::set<std::filesystem::path> skipped_;  // each picture once, by the file that holds it
  int64_t lost_ = 0;
  int64_t failures_ = 0;  // failed rounds and failed attempts
  bool library_off_ = false;
};

}  // namespace marlowen
