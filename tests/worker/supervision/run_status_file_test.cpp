// The runner's status file as a monitoring script reads it, fed with the status events
// of a run that restarts once.
#include "worker/supervision/run_status_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/timestamps.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using RunStatusFileTest = testing::ScratchFolderTest;

TabActivity activity(const char* label, TabActivity::Kind kind) {
  return tab_activity(label, kind, std::chrono::seconds(1));
}

// What the file says after each event, read as a monitoring script reads it.
TEST_F(RunStatusFileTest, FollowsARunThroughARestartToItsEnd) {
  using Kind = TabActivity::Kind;
  const struct {
    const char* what;
    std::optional<StatusEvent> event;  // none: the run ends
    const char* state;
    int64_t attempt, rounds, saved;
    json::value tabs;
  } steps[] = {
      {"first attempt", AttemptStarted{1}, "starting", 1, 0, 0, json::object{}},
      {"p1 listens",
       activity("p1", Kind::kListening),
       "running",
       1,
       0,
       0,
       {{"p1", {{"warning", nullptr}}}}},
      {"p2 listens",
       activity("p2", Kind::kListening),
       "running",
       1,
       0,
       0,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", nullptr}}}}},
      {"totals",
       Totals{2, 3},
       "running",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", nullptr}}}}},
      {"p1 rests while p2 listens",
       activity("p1", Kind::kResting),
       "running",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", nullptr}}}}},
      {"p2 warns",
       PictureWarning{"p2", "没有图片"},
       "running",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", "没有图片"}}}}},
      {"both rest",
       activity("p2", Kind::kResting),
       "resting",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", "没有图片"}}}}},
      {"the attempt fails",
       RunFailed{},
       "resting",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", "没有图片"}}}}},
      {"restart delay",
       activity("p1", Kind::kRestartWait),
       "restarting",
       1,
       2,
       3,
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", "没有图片"}}}}},
      {"second attempt", AttemptStarted{2}, "starting", 2, 2, 3, json::object{}},
      {"its totals count from zero", Totals{1, 1}, "starting", 2, 3, 4, json::object{}},
      {"the run ends", std::nullopt, "stopped", 2, 3, 4, json::object{}},
  };
  const fs::path path = dir_ / "logs" / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.event) {
      status.take(*step.event);
    } else {
      status.end(std::nullopt);
    }
    status.flush();
    const json::object file = json::parse(read_file(path)).as_object();
    EXPECT_EQ(file.at("state"), step.state);
    EXPECT_FALSE(file.contains("reason"));
    EXPECT_EQ(file.at("attempt"), step.attempt);
    EXPECT_EQ(file.at("rounds"), step.rounds);
    EXPECT_EQ(file.at("saved"), step.saved);
    EXPECT_EQ(file.at("tabs"), step.tabs);
    EXPECT_TRUE(file.at("last_saved_at").is_null());
  }
  EXPECT_FALSE(log_q.try_pop());
}

// A saved picture stamps the file with its local time; a failure names its reason.
TEST_F(RunStatusFileTest, SaysWhenAPictureWasSavedAndWhyARunFailed) {
  const fs::path path = dir_ / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"));
  status.take(AttemptStarted{1});
  PictureSaved saved;
  saved.path = dir_ / "a.png";
  status.take(saved);
  status.end("浏览器无法启动");
  status.flush();
  const json::object file = json::parse(read_file(path)).as_object();
  EXPECT_EQ(file.at("state"), "failed");
  EXPECT_EQ(file.at("reason"), "浏览器无法启动");
  // "2025-03-09T14:05:09+08:00"
  const std::string stamp(file.at("last_saved_at").as_string());
  EXPECT_EQ(stamp.size(), 25u) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;
}

// A new run in the folder (a later run of a plan that is done, which starts no attempt)
// keeps what the file last said of its pictures and tabs instead of "never saved"; what
// is not this program's (a stamp of another shape, a label that is no tab's, a file that
// is no JSON) is left out. The new run's own save replaces the stamp.
TEST_F(RunStatusFileTest, ANewRunKeepsTheLastKnownFigures) {
  const fs::path path = dir_ / "status.json";
  LogQueue log_q;
  const struct {
    const char* what;
    std::string earlier;
    json::value last_saved_at;
    json::value tabs;
  } cases[] = {
      {"an earlier run's file",
       R"({"last_saved_at": "2026-12-18T09:10:02+08:00",
           "tabs": {"p1": {"warning": null}, "p2": {"warning": "没有图片"}}})",
       "2026-12-18T09:10:02+08:00",
       {{"p1", {{"warning", nullptr}}}, {"p2", {{"warning", "没有图片"}}}}},
      {"not this program's",
       R"({"last_saved_at": "yesterday", "tabs": {"../x": {"warning": null},
           "p1": {"warning": 7}, "p2": []}})",
       nullptr, json::object{}},
      {"cut short", R"({"last_saved_at": "2026-12-18T09:10:02+08:00", "ta)", nullptr,
       json::object{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path) << c.earlier;
    RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"));
    status.end(std::nullopt);
    status.flush();
    const json::object file = json::parse(read_file(path)).as_object();
    EXPECT_EQ(file.at("last_saved_at"), c.last_saved_at);
    EXPECT_EQ(file.at("tabs"), c.tabs);
  }
  std::ofstream(path) << R"({"last_saved_at": "2026-12-18T09:10:02+08:00"})";
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"), [] { return std::time_t{0}; });
  status.take(AttemptStarted{1});
  status.take(PictureSaved{});
  status.flush();
  EXPECT_EQ(json::parse(read_file(path)).at("last_saved_at"), json::value(iso8601_local_time(0)));
}

// A run with a target per prompt carries its plan's figures, the latest ones; a run
// without one has no "plan".
TEST_F(RunStatusFileTest, CarriesThePlansFiguresWhenThereIsAPlan) {
  const fs::path path = dir_ / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"));
  status.take(AttemptStarted{1});
  status.flush();
  EXPECT_FALSE(json::parse(read_file(path)).as_object().contains("plan"));
  status.take(PlanProgress{0, 4, 1, 8});
  status.take(PlanProgress{1, 4, 3, 8});
  status.flush();
  EXPECT_EQ(json::parse(read_file(path)).as_object().at("plan"),
            json::parse(R"({"prompts_done": 1, "prompts": 4, "pictures": 3,
                            "pictures_wanted": 8})"));
}

// A file that cannot be written is warned about once, however often the status changes,
// until a write has succeeded again.
TEST_F(RunStatusFileTest, AFileThatCannotBeWrittenIsWarnedAboutOnceAtATime) {
  const fs::path blocker = dir_ / "logs";  // a file where the status file's folder belongs
  const fs::path path = blocker / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"));
  auto warnings = [&] {
    std::vector<std::string> lines;
    while (auto line = log_q.try_pop()) lines.push_back(*line);
    return lines;
  };
  std::ofstream(blocker) << "not a folder";
  for (int64_t attempt = 1; attempt <= 2; ++attempt) {
    status.take(AttemptStarted{attempt});
    status.flush();
  }
  const std::vector<std::string> first = warnings();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("[WARN] 状态文件无法写入：")) << first[0];

  fs::remove(blocker);
  status.take(AttemptStarted{3});
  status.flush();
  EXPECT_EQ(json::parse(read_file(path)).at("attempt"), 3);
  EXPECT_TRUE(warnings().empty());

  fs::remove_all(blocker);
  std::ofstream(blocker) << "not a folder";
  status.take(AttemptStarted{4});
  status.flush();
  EXPECT_EQ(warnings().size(), 1u);
}

// The file names the process and computer that write it and when the runner started; it
// is rewritten at every change and, while nothing changes, at its heartbeat, which the
// run's loop beats: a loop that stops beating (held in a folder call on a share that went
// away) leaves "updated_at" to age, as a monitor's rule for a dead runner expects. It
// says whether the library is on, and why not. A clock set back never holds the
// heartbeat.
TEST_F(RunStatusFileTest, SaysWhoWritesItAndIsRewrittenAtTheLoopsHeartbeat) {
  const std::time_t t0 = 1'700'000'000;
  std::time_t clock = t0;
  const fs::path path = dir_ / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"), [&] { return clock; });
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::time_t heartbeat = STATUS_HEARTBEAT_PERIOD.count();
  const std::time_t t1 = t0 + 3 * heartbeat;
  const struct {
    const char* what;
    std::time_t at;
    bool beat;  // the loop beats just before the flush
    std::optional<StatusEvent> event;
    std::time_t updated_at;
    json::value library, library_reason;  // null reason: none
  } steps[] = {
      {"the first write", t0, false, AttemptStarted{1}, t0, "on", nullptr},
      {"a beat before the heartbeat", t0 + heartbeat - 1, true, std::nullopt, t0, "on", nullptr},
      {"the loop held past the heartbeat", t0 + heartbeat + 1, false, std::nullopt, t0, "on",
       nullptr},
      {"still held, a minute on", t0 + 3 * heartbeat, false, std::nullopt, t0, "on", nullptr},
      {"the loop beats again", t1, true, std::nullopt, t1, "on", nullptr},
      {"a change", t1 + 1, false, LibraryOff{"磁盘已满"}, t1 + 1, "off", "磁盘已满"},
      {"the library back", t1 + 2, false, LibraryBack{}, t1 + 2, "on", nullptr},
      {"off again", t1 + 3, false, LibraryOff{"磁盘已满"}, t1 + 3, "off", "磁盘已满"},
      {"a new attempt opens it again", t1 + 4, false, AttemptStarted{2}, t1 + 4, "on", nullptr},
      {"the clock set back", t0, true, std::nullopt, t0, "on", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    clock = step.at;
    if (step.beat) status.beat();
    if (step.event) status.take(*step.event);
    status.flush();
    const json::object file = json::parse(read_file(path)).as_object();
    EXPECT_EQ(file.at("pid"), ::getpid());
    EXPECT_EQ(file.at("host"), json::value(host));
    EXPECT_EQ(file.at("started_at"), json::value(iso8601_local_time(t0)));
    EXPECT_EQ(file.at("updated_at"), json::value(iso8601_local_time(step.updated_at)));
    EXPECT_EQ(file.at("library"), step.library);
    EXPECT_EQ(file.contains("library_reason") ? file.at("library_reason") : json::value(),
              step.library_reason);
  }
  status.take(activity("p1", TabActivity::Kind::kListening));
  status.take(Totals{2, 3});
  EXPECT_EQ(status.summary(), "running：2 轮，已保存 3 张");
}

// What the page asks of the run: a back-off with its end, a person with the page's words,
// the run that the wall ended staying "needs_person"; the service's status line says it too.
TEST_F(RunStatusFileTest, SaysWhatThePageAsksOfTheRun) {
  std::time_t clock = 1'700'000'000;
  const fs::path path = dir_ / "status.json";
  LogQueue log_q;
  RunStatusFile status(path, RunLog(log_q, dir_ / "run.log"), [&] { return clock; });
  auto file = [&] {
    status.flush();
    return json::parse(read_file(path)).as_object();
  };
  auto hold = [](PageHold::Kind kind, const char* reason, const char* text) {
    PageHold event;
    event.kind = kind;
    event.label = "p1";
    event.reason = reason;
    event.text = text;
    return event;
  };
  status.take(AttemptStarted{1});
  status.take(activity("p1", TabActivity::Kind::kListening));
  PageHold backing_off = hold(PageHold::Kind::kBackingOff, "页面提示请求过于频繁", "请稍后再试");
  backing_off.until = clock + 120;
  status.take(backing_off);
  json::object now = file();
  EXPECT_EQ(now.at("state"), "backing_off");
  EXPECT_EQ(now.at("reason"), "页面提示请求过于频繁");
  EXPECT_EQ(now.at("text"), "请稍后再试");
  EXPECT_EQ(now.at("until"), json::value(iso8601_local_time(clock + 120)));
  EXPECT_EQ(status.summary(), "backing_off：0 轮，已保存 0 张，页面提示请求过于频繁：“请稍后再试”");
  clock += 121;  // the wait is over
  now = file();
  EXPECT_EQ(now.at("state"), "running");
  EXPECT_FALSE(now.contains("until"));

  status.take(hold(PageHold::Kind::kNeedsPerson, "页面要求登录或验证", "请先登录"));
  EXPECT_EQ(file().at("state"), "needs_person");
  status.end("页面要求登录或验证：“请先登录”");
  now = file();
  EXPECT_EQ(now.at("state"), "needs_person");
  EXPECT_EQ(now.at("reason"), "页面要求登录或验证");
  EXPECT_EQ(now.at("text"), "请先登录");
  EXPECT_EQ(status.summary(), "needs_person：0 轮，已保存 0 张，页面要求登录或验证：“请先登录”");
}

}  // namespace
}  // namespace marlowen
