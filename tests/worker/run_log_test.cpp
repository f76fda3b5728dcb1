// The run's log: each line shown, and appended with its stamp to the log file that every
// writer of the run shares.
#include "worker/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "worker/run_failure.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class RunLogTest : public testing::ScratchFolderTest {};

TEST_F(RunLogTest, EveryLineIsStampedAndTwoWritersAppendToOneFile) {
  const fs::path file = dir_ / "nested" / "logs" / "run.log";
  LogQueue log_q;
  {
    RunLog first(log_q, file);
    first.create_file();
    first.write("[INFO] 一");
    first.write("\n[ROUND 1 p1] 提示词：猫");
    first.write("[ERROR p1] 本轮异常：first line\nsecond line");
    first.close();
    first.write("[INFO] after close");  // reaches the queue only
  }
  {
    RunLog second(log_q, file);
    second.create_file();
    second.write("[INFO] 二");
  }
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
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
  EXPECT_EQ(queued, (std::vector<std::string>{"[INFO] 一", "\n[ROUND 1 p1] 提示词：猫",
                                              "[ERROR p1] 本轮异常：first line\nsecond line",
                                              "[INFO] after close", "[INFO] 二"}));
}

// A log whose folder cannot be made fails before the run starts, naming the file.
TEST_F(RunLogTest, AnUnwritableLogFolderFailsBeforeTheRun) {
  const fs::path blocker = dir_ / "a file";
  std::ofstream(blocker) << "x";
  LogQueue log_q;
  RunLog log(log_q, blocker / "run.log");
  try {
    log.create_file();
    FAIL() << "no failure";
  } catch (const PermanentFailure& e) {
    EXPECT_NE(std::string(e.what()).find((blocker / "run.log").string()), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace marlowen
