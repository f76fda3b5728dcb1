/*
 * Runs workers against a scratch log file and checks what reaches the file and the two queues,
 * then checks how wait times are bounded. Both workers share one log queue and one stat queue, so
 * the queues show their output in order across the two lifetimes. The file is read back only after
 * both workers are destroyed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "worker/worker.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

TEST(WorkerLogTest, EveryEntryIsStampedAndTwoWorkersAppendToOneFile) {
  const fs::path dir = fs::temp_directory_path() / ("worker_log_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Neither "nested" nor "logs" exists yet, so the worker has to create the whole chain of
  // folders.
  const fs::path file = dir / "nested" / "logs" / "run.log";
  LogQueue log_q;
  StatQueue stat_q;
  StopFlag stop;
  {
    Worker first(RunParams{}, builtin_page_profile(), log_q, stop, stat_q, file);
    first.log("[INFO] 一");
    first.log("\n[ROUND 1 p1] 提示词：猫");
    first.log("[ERROR p1] 本轮异常：first line\nsecond line");
    first.close();
    first.log("[INFO] after close");  // reaches the queue only
  }
  {
    Worker second(RunParams{}, builtin_page_profile(), log_q, stop, stat_q, file);
    second.log("[INFO] 二");
    second.stat(1, 3);
    // Each call adds to the worker's totals: (1, 3) and then (1, 2) are queued as {1, 3} and {2,
    // 5}.
    second.stat(1, 2);
  }
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The stamp is 22 characters with its trailing space: 19 for date and time, two brackets and the
  // space. The substr calls below rely on that width.
  const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  // Every line of a message carries the stamp; a blank separator line stays blank.
  const std::vector<std::string> expected = {
      "[INFO] 一",   "",         "[ROUND 1 p1] 提示词：猫", "[ERROR p1] 本轮异常：first line",
      "second line", "[INFO] 二"};
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].empty()) {
      EXPECT_EQ(lines[i], "");
      continue;
    }
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 22), stamp)) << lines[i];
    EXPECT_EQ(lines[i].substr(22), expected[i]);
  }

  std::vector<std::string> queued;
  while (auto line = log_q.try_pop()) queued.push_back(*line);
  // The queue gets each message whole and unstamped, line breaks included.
  EXPECT_EQ(queued, (std::vector<std::string>{"[INFO] 一", "\n[ROUND 1 p1] 提示词：猫",
                                              "[ERROR p1] 本轮异常：first line\nsecond line",
                                              "[INFO] after close", "[INFO] 二"}));
  EXPECT_EQ(stat_q.try_pop(), StatusEvent(Totals{1, 3}));
  EXPECT_EQ(stat_q.try_pop(), StatusEvent(Totals{2, 5}));
  fs::remove_all(dir);
}

TEST(WorkerLogTest, AnUnwritableLogFolderFailsTheConstructor) {
  const fs::path file =
      fs::temp_directory_path() / ("worker_log_file_" + std::to_string(::getpid()));
  // A regular file stands where the log's folder would have to be.
  std::ofstream(file) << "x";
  LogQueue log_q;
  StatQueue stat_q;
  StopFlag stop;
  EXPECT_ANY_THROW(
      Worker(RunParams{}, builtin_page_profile(), log_q, stop, stat_q, file / "run.log"));
  fs::remove(file);
}

TEST(SecondsToWaitTest, NegativeIsZeroAndHugeDoesNotOverflow) {
  EXPECT_EQ(seconds_to_wait(-5), Millis(0));
  EXPECT_EQ(seconds_to_wait(3), Millis(3000));
  EXPECT_GT(seconds_to_wait(INT64_MAX), Millis(0));
  // Both values would overflow when multiplied by 1000, so equality shows they meet one cap.
  EXPECT_EQ(seconds_to_wait(INT64_MAX), seconds_to_wait(INT64_MAX / 2));
}

}  // namespace
}  // namespace marlowen
