// The worker's browser run against the local chat page, in real Chromium.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "common/event_loop.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "fixtures/chat_server.h"
#include "support/processes.h"
#include "support/scratch_folder.h"
#include "worker/page/page_snapshot.h"
#include "worker/run/run_harness.h"
#include "worker/run_failure.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

TEST_F(WorkerRunTest, ThreeTabsOpenInTurnAndTakeTheFirstRoundsInOrder) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.concurrency = 3;
  params_.max_rounds = 0;
  const std::string failure = run([&](const std::string& line) {
    if (line.rfind("[ROUND 3 ", 0) == 0) stop_.set();
  });
  ASSERT_EQ(failure, "");
  const Lines ready = {"[INFO] 页签 1/3 就绪", "[INFO] 页签 2/3 就绪", "[INFO] 页签 3/3 就绪"};
  for (const auto& line : ready) EXPECT_TRUE(has_line(lines_, line)) << line;
  const auto headers = round_headers();
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(std::get<1>(headers[0]), "p1");
  EXPECT_EQ(std::get<1>(headers[1]), "p2");
  EXPECT_EQ(std::get<1>(headers[2]), "p3");
  for (const char* round : {"r001", "r002", "r003"}) {
    EXPECT_TRUE(fs::is_directory(fs::path("outputs") / today_str() / round)) << round;
  }
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

TEST_F(WorkerRunTest, ARoundLimitEndsEveryTabAndClosesTheBrowser) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.concurrency = 3;
  params_.max_rounds = 2;
  params_.interval = 1;
  ASSERT_EQ(run(), "");
  const auto headers = round_headers();
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(std::get<1>(headers[0]), "p1");
  EXPECT_EQ(std::get<1>(headers[1]), "p2");
  EXPECT_EQ(count_prefix(lines_, "[INFO p3]"), 0u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 休息"), 0u);  // no rest after the last rounds
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
  EXPECT_EQ(stats().back(), (Totals{2, 0}));
  EXPECT_EQ(server.records("submit").size(), 2u);
}

TEST_F(WorkerRunTest, PromptModesFollowTheRoundNumbers) {
  const struct {
    PromptMode mode;
    std::vector<std::string> expected;
  } cases[] = {
      {PromptMode::kCycle, {"A", "B", "C", "A", "B"}},
      {PromptMode::kFixed, {"A", "A", "A", "A", "A"}},
  };
  for (const auto& c : cases) {
    ChatServer server;
    lines_.clear();
    params_.start_url = server.url("/chat/");
    params_.concurrency = 2;
    params_.max_rounds = 5;
    params_.mode = c.mode;
    params_.prompts = {"A", "B", "C"};
    SCOPED_TRACE(prompt_mode_name(c.mode));
    ASSERT_EQ(run(), "");
    const auto headers = round_headers();
    ASSERT_EQ(headers.size(), 5u);
    std::vector<std::string> prompts, typed;
    for (const auto& h : headers) prompts.push_back(std::get<2>(h));
    EXPECT_EQ(prompts, c.expected);
    for (const auto& r : server.records("submit"))
      typed.push_back(json::value_to<std::string>(r.at("prompt")));
    std::sort(typed.begin(), typed.end());
    auto expected_typed = c.expected;
    std::sort(expected_typed.begin(), expected_typed.end());
    EXPECT_EQ(typed, expected_typed);
  }
}

TEST_F(WorkerRunTest, StopDuringARoundLetsItFinishAndSkipsTheRest) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.interval = 600;  // a rest would hold the test far beyond its time-out
  params_.wait_after_submit = 2;
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.find("已提交，监听") != std::string::npos) stop_.set();
            }),
            "");
  EXPECT_EQ(count_prefix(lines_, "[ROUND 1 p1] 本轮保存画面数：0"), 1u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 休息"), 0u);
  EXPECT_EQ(stats().back(), (Totals{1, 0}));
}

// A rest would hold the test far beyond its time-out: the run ends without one.
TEST_F(WorkerRunTest, ARoundLimitOfOneEndsWithoutResting) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.interval = 600;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 休息"), 0u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// Stop cuts a rest short (and the pause after a failed round): the tab does not sit out
// the rest of a rest that would hold the test far beyond its time-out.
TEST_F(WorkerRunTest, StopEndsARestAtOnce) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.interval = 600;
  ASSERT_EQ(run([&](const std::string& line) {
              if (line.rfind("[INFO p1] 休息", 0) == 0) stop_.set();
            }),
            "");
  EXPECT_EQ(round_headers().size(), 1u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

TEST_F(WorkerRunTest, StopBeforeTheLoopsStartRunsNoRound) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.concurrency = 2;
  stop_.set();
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(has_line(lines_, "[INFO] 页签 2/2 就绪"));
  EXPECT_TRUE(round_headers().empty());
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// The search for the input takes its four selector waits; the failed round is logged, not
// counted, and the loop goes on to its stop test (which a stop at the error line ends)
// instead of resting or ending the run.
TEST_F(WorkerRunTest, APageWithoutInputFailsTheRoundAndTheLoopGoesOn) {
  ChatServer server(json::object{{"input", "none"}});
  params_.start_url = server.url("/chat/");
  params_.interval = 600;  // a rest would hold the test far beyond its time-out
  const std::string error = "[ERROR p1] 本轮异常：找不到提示词输入框，请调整选择器。";
  ASSERT_EQ(run([&](const std::string& line) {
              if (line == error) stop_.set();
            }),
            "");
  const auto round_header = std::find_if(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.rfind("\n[ROUND 1 p1] ", 0) == 0;
  });
  const auto error_line = std::find(lines_.begin(), lines_.end(), error);
  ASSERT_NE(error_line, lines_.end());
  EXPECT_LT(round_header, error_line);
  ASSERT_NE(error_line + 1, lines_.end());
  EXPECT_EQ(error_line[1].rfind("[INFO p1] 页面快照已保存：", 0), 0u) << error_line[1];
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 休息"), 0u);
  EXPECT_EQ(count_prefix(lines_, "\n[ROUND 2 "), 0u);
  EXPECT_TRUE(stats().empty());
  EXPECT_TRUE(server.records("submit").empty());
}

// A Stop before the prompt is submitted ends the round at once, while the input is looked
// for (a page without one: 16 s of selector waits) as while the submit button is (a page
// without one: 6 s before Enter): nothing is submitted, the round is neither counted nor
// logged as failed.
TEST_F(WorkerRunTest, AStopBeforeTheSubmitSubmitsNothing) {
  for (const auto& [key, layout] : {std::pair{"input", "none"}, std::pair{"button", "none"}}) {
    SCOPED_TRACE(key);
    ChatServer server(json::object{{key, layout}});
    lines_.clear();
    stop_.clear();
    params_.start_url = server.url("/chat/");
    ASSERT_EQ(run([&](const std::string& line) {
                if (line.rfind("[ROUND 1 p1] 保存目录", 0) == 0) stop_.set();
              }),
              "");
    EXPECT_TRUE(has_line(lines_, "[ROUND 1 p1] 已停止，提示词未提交。"));
    EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);
    EXPECT_TRUE(server.records("submit").empty());
    EXPECT_TRUE(stats().empty());
    EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
  }
}

TEST_F(WorkerRunTest, SubmitFallsBackToOtherButtonsAndToEnter) {
  for (const char* button : {"none", "broken_first", "aria", "submit"}) {
    ChatServer server(json::object{{"button", button}});
    lines_.clear();
    params_.start_url = server.url("/chat/");
    params_.max_rounds = 1;
    ASSERT_EQ(run(), "") << button;
    const auto submits = server.records("submit");
    ASSERT_EQ(submits.size(), 1u) << button;
    EXPECT_EQ(json::value_to<std::string>(submits[0].at("prompt")), PROMPT) << button;
    EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u) << button;
  }
}

// The round's scroll steps visit the pattern's fractions of the page height in order from
// the first, then again from the first: every step made is checked, however many the
// machine's speed allowed.
TEST_F(WorkerRunTest, ScrollingVisitsThePatternOfThePageHeight) {
  // The offsets asked of a 999 px page: its height times each fraction, rounded down.
  const std::vector<int64_t> pattern = {249, 499, 749, 999, 599, 349, 99};
  // Steps start 1.2 s apart: a window of 9 s holds 8 of them on an idle machine, and
  // surely this many on a loaded one.
  constexpr size_t STEPS_SURELY_MADE = 3;
  ChatServer server(json::object{{"page_height", 999}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 9;
  ASSERT_EQ(run(), "");
  std::vector<int64_t> targets;
  for (const auto& r : server.records("scroll_call"))
    targets.push_back(r.at("y").to_number<int64_t>());
  ASSERT_GE(targets.size(), STEPS_SURELY_MADE);
  for (size_t step = 0; step < targets.size(); ++step) {
    EXPECT_EQ(targets[step], pattern[step % pattern.size()]) << "step " << step;
  }
}

// On a page that grows many windows tall, round after round in one tab, each answer's
// pictures that load only once they are in the window, windows apart, are all requested
// while their round listens: the part of the page that grew since the submit comes into
// view a window at a time.
TEST_F(WorkerRunTest, EveryPictureThatLoadsInViewIsRequestedOnATallPage) {
  constexpr int ROUNDS = 4;
  constexpr int PICTURES_PER_ROUND = 2;
  // Far more than a page: the usual fractions of the page's height pass most of them by.
  constexpr double GAP_SCREENS = 2;
  // Each window's new part is about 4.5 windows tall: 5 steps of 1.2 s, and room to spare.
  constexpr int WAIT_WINDOW_SEC = 12;
  json::array rounds;
  std::set<std::string> offered;
  for (int round = 0; round < ROUNDS; ++round) {
    json::array pictures;
    for (int k = 0; k < PICTURES_PER_ROUND; ++k) {
      const int seed = round * PICTURES_PER_ROUND + k + 1;
      json::object picture =
          testing::generated_picture("on-view-" + std::to_string(seed), seed, 540, 960, "JPEG");
      picture["on_view"] = true;
      picture["gap_screens"] = GAP_SCREENS;
      offered.insert("/img/on-view-" + std::to_string(seed) + ".jpg");
      pictures.push_back(std::move(picture));
    }
    rounds.push_back(std::move(pictures));
  }
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = ROUNDS;
  params_.wait_after_submit = WAIT_WINDOW_SEC;
  ASSERT_EQ(run(), "");
  const std::set<std::string> requested = server.requested_pictures();
  for (const auto& path : offered) EXPECT_TRUE(requested.contains(path)) << path;
  EXPECT_EQ(count_prefix(lines_, "[SAVED "), offered.size());
  const auto scrolls = server.records("scroll");
  ASSERT_FALSE(scrolls.empty());
  const auto& last = scrolls.back();
  EXPECT_GT(last.at("height").to_number<int64_t>(), 15 * last.at("view").to_number<int64_t>());
}

// A browser killed while every tab listens ends the rounds without a line of their own and
// reopens no tab: the run says once that the browser went, and fails with that cause.
TEST_F(WorkerRunTest, ABrowserKilledDuringTheRoundsIsOneEventSaidOnce) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.concurrency = 2;
  params_.max_rounds = 0;
  params_.wait_after_submit = 30;  // the kill comes long before the windows end
  const std::string failure = run([&](const std::string& line) {
    if (line.rfind("[ROUND 2 p2] 已提交", 0) == 0) testing::signal_child_browsers(SIGKILL);
  });
  EXPECT_EQ(failure, "浏览器已意外退出");
  const Lines after_kill(
      std::find_if(lines_.begin(), lines_.end(),
                   [](const std::string& l) { return l.rfind("[ROUND 2 p2] 已提交", 0) == 0; }) +
          1,
      lines_.end());
  EXPECT_EQ(after_kill, Lines{"[WARN] 浏览器已意外退出，并非由本程序关闭。"});
  EXPECT_EQ(count_prefix(lines_, "\n[ROUND "), 2u);
  EXPECT_EQ(testing::processes_naming((work_dir_ / "doubao-profile").string()), 0u);
}

// The user closes the browser (its main process ends as on a window close), or it is
// killed: the run fails, and the log does not claim that the run closed the browser.
TEST_F(WorkerRunTest, ABrowserEndedFromOutsideFailsTheRunAndIsNotLoggedAsClosed) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    ChatServer server;
    lines_.clear();
    params_.start_url = server.url("/chat/");
    params_.interval = 60;
    const std::string failure = run([&](const std::string& line) {
      if (line.rfind("[INFO p1] 休息", 0) == 0) testing::signal_child_browsers(signal);
    });
    EXPECT_NE(failure, "");
    EXPECT_FALSE(has_line(lines_, "[DONE] 浏览器关闭。"));
    EXPECT_TRUE(has_line(lines_, "[WARN] 浏览器已意外退出，并非由本程序关闭。"));
  }
}

// A browser that does not end after Browser.close (here a launcher that lingers after
// its browser, ignoring SIGTERM) is killed after the grace period: the run still counts
// as finished.
TEST_F(WorkerRunTest, ABrowserSlowToCloseAfterTheLastRoundIsKilledAndTheRunEnds) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  const fs::path launcher = work_dir_ / "slow-chromium";
  std::ofstream(launcher) << "#!/bin/sh\ntrap '' TERM\n/usr/bin/chromium \"$@\"\nsleep 60\n";
  fs::permissions(launcher, fs::perms::owner_all);
  browser_executable_ = launcher;
  ASSERT_EQ(run(), "");
  EXPECT_FALSE(has_line(lines_, "[DONE] 浏览器关闭。"));
  EXPECT_EQ(count_prefix(lines_, "[WARN] 浏览器未能正常关闭，已强制结束："), 1u);
  EXPECT_EQ(testing::processes_naming(launcher.string()), 0u);
}

// A tab without any picture response for five rounds in a row warns once; the first
// picture afterwards ends the warning.
TEST_F(WorkerRunTest, FiveRoundsWithoutPicturesWarnOnce) {
  const json::array no_pictures;
  const json::array one_picture{json::object{
      {"name", "back"},
      {"generate", {{"width", 540}, {"height", 960}, {"seed", 7}, {"format", "JPEG"}}}}};
  json::array rounds(6, no_pictures);
  rounds.push_back(one_picture);
  ChatServer server(json::object{{"rounds", rounds}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 7;
  ASSERT_EQ(run(), "");
  const std::string warning =
      "[WARN p1] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。";
  ASSERT_EQ(std::count(lines_.begin(), lines_.end(), warning), 1);
  const auto at = [&](const std::string& line) {
    return std::find(lines_.begin(), lines_.end(), line) - lines_.begin();
  };
  EXPECT_LT(at("[ROUND 5 p1] 本轮保存画面数：0"), at(warning));
  EXPECT_LT(at(warning), at("\n[ROUND 6 p1] 提示词：" + std::string(PROMPT)));
  EXPECT_TRUE(has_line(lines_, "[INFO p1] 已重新收到图片。"));
  // The round with a picture sums up its picture responses once the picture is through, and
  // is weighed then; the rounds without any log no such line.
  const auto tally = at("[INFO r7 p1] 本轮图片响应 1 个：新存 1");
  ASSERT_LT(tally + 1, static_cast<ptrdiff_t>(lines_.size())) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[tally + 1], "[INFO p1] 已重新收到图片。");
  EXPECT_EQ(count_prefix(lines_, "[INFO r"), 1u);

  // The page as it was when the warning came is kept for the user to look at.
  const std::string shot_line = "[INFO p1] 页面快照已保存：";
  const auto shot = std::find_if(lines_.begin() + at(warning), lines_.end(),
                                 [&](const std::string& l) { return l.rfind(shot_line, 0) == 0; });
  ASSERT_NE(shot, lines_.end());
  const fs::path png = shot->substr(shot_line.size());
  EXPECT_EQ(png.parent_path(), fs::absolute(SNAPSHOT_DIR));
  EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
  EXPECT_NE(read_file(fs::path(png).replace_extension(".html")).find("<textarea"),
            std::string::npos);
}

// Only the newest snapshots stay, each picture with its page.
TEST(PruneSnapshotsTest, TheOldestGoFirstWithTheirPages) {
  const fs::path dir = fs::temp_directory_path() / ("snapshots_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int second = 10; second < 35; ++second) {
    const std::string stem = "20261216_0100" + std::to_string(second) + "_p1";
    std::ofstream(dir / (stem + ".png")) << "png";
    std::ofstream(dir / (stem + ".html")) << "html";
  }
  prune_snapshots(dir, SNAPSHOTS_KEPT);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2 * SNAPSHOTS_KEPT);
  EXPECT_EQ(left.front(), "20261216_010015_p1.html");  // 10..14 are gone
  EXPECT_EQ(left.back(), "20261216_010034_p1.png");
  fs::remove_all(dir);
}

// The worker's totals add up its rounds and saves as it counts them, and a worker whose
// log cannot be kept fails as it is made.
class WorkerTest : public testing::ScratchFolderTest {};

TEST_F(WorkerTest, CountsItsTotalsAndNeedsItsLog) {
  LogQueue log_q;
  StatQueue stat_q;
  StopFlag stop;
  {
    Worker worker(RunParams{}, builtin_page_profile(), log_q, stop, stat_q, dir_ / "run.log");
    worker.stat(1, 3);
    worker.stat(1, 2);
  }
  EXPECT_EQ(stat_q.try_pop(), StatusEvent(Totals{1, 3}));
  EXPECT_EQ(stat_q.try_pop(), StatusEvent(Totals{2, 5}));
  std::ofstream(dir_ / "a file") << "x";
  EXPECT_THROW(
      Worker(RunParams{}, builtin_page_profile(), log_q, stop, stat_q, dir_ / "a file" / "run.log"),
      PermanentFailure);
}

}  // namespace
}  // namespace marlowen
