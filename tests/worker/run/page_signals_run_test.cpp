// Whole runs against a chat page that speaks: a sign-in wall, a verification, answers that
// say the requests are too frequent or the day's quota is used up. The run reads them from
// the page and pauses, backs off or ends as the page asks, and never counts the rounds the
// page refused.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "fixtures/chat_server.h"
#include "worker/run/run_harness.h"

namespace marlowen {
namespace {

namespace json = boost::json;
using testing::ChatServer;

class PageSignalsRunTest : public WorkerRunTest {};

constexpr const char* WALL_LINE =
    "[WARN p1] 页面要求登录或验证：“登录后即可继续使用 登录”，已暂停提交提示词。";
constexpr const char* TOO_FREQUENT = "请求过于频繁，请稍后再试";

json::object picture(const std::string& name, int seed) {
  return {{"name", name},
          {"generate", {{"width", 720}, {"height", 1280}, {"seed", seed}, {"format", "PNG"}}}};
}

// The seconds between the server's submit records `i` - 1 and `i`.
double gap_before(const ChatServer::Records& submits, size_t i) {
  return submits.at(i).at("at").to_number<double>() -
         submits.at(i - 1).at("at").to_number<double>();
}

// A wall after the second submit: that round is the last one begun, the log names the wall
// (not a failure of the browser), the run types nothing while it stands, and goes on by
// itself once the person has signed in; the refused round does not count against the limit.
TEST_F(PageSignalsRunTest, ASignInWallPausesTheRunUntilAPersonHasSignedIn) {
  ChatServer server(json::object{
      {"wall_after", 2},
      {"rounds", json::array{json::array{picture("a", 1)}, json::array{},
                             json::array{picture("b", 2)}, json::array{picture("c", 3)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 3;
  params_.person_check_interval = 1;
  resume_ = std::make_shared<ResumeRequests>();
  // Signs in once a look after the wall has found it still there.
  std::atomic<bool> finished{false};
  size_t submits_behind_wall = 0;
  std::thread person([&] {
    int checks = 0;
    while (!finished.load() && checks < 2) {
      while (auto event = stat_q_.try_pop()) {
        const auto* activity = std::get_if<TabActivity>(&*event);
        checks += activity != nullptr && activity->kind == TabActivity::Kind::kPersonCheck;
      }
      std::this_thread::sleep_for(LOG_POLL_PERIOD);
    }
    submits_behind_wall = server.records("submit").size();
    server.sign_in();
  });
  const std::string failure = run();
  finished.store(true);
  person.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(submits_behind_wall, 2u);
  EXPECT_EQ(count_prefix(lines_, WALL_LINE), 1u);
  EXPECT_EQ(count_prefix(lines_, "[ROUND 2 p1] 页面未给出结果，本轮不计入轮数。"), 1u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 页面快照已保存："), 1u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 页面已不再要求登录或验证，继续提交提示词。"), 1u);
  EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);
  // Rounds 1, 3 and 4 count; round 2 met the wall.
  EXPECT_EQ(server.records("submit").size(), 4u);
  EXPECT_EQ(round_headers().size(), 4u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// A verification that nobody can see to ends a run that waits for nobody (the headless
// runner's): with the page's words, after one round and a snapshot.
TEST_F(PageSignalsRunTest, AVerificationEndsARunThatWaitsForNobody) {
  ChatServer server(json::object{{"wall_after", 1}, {"wall", "verify"}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 3;
  const std::string failure = run();
  EXPECT_EQ(failure, "页面要求登录或验证：“请完成安全验证 向右拖动滑块完成拼图”");
  EXPECT_EQ(server.records("submit").size(), 1u);
  EXPECT_EQ(count_prefix(lines_, "[WARN p1] 页面要求登录或验证：“请完成安全验证"), 1u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 页面快照已保存："), 1u);
  EXPECT_EQ(count_prefix(lines_, "[ERROR"), 0u);
}

// Refusals back off before the next prompt: backoff_first, doubling up to backoff_max,
// back to backoff_first after a round with pictures. Each wait is said once; the refused
// rounds count neither against the limit nor in the totals.
TEST_F(PageSignalsRunTest, TooManyRequestsBackOffDoublingUntilPicturesCome) {
  ChatServer server(json::object{
      {"answers", json::array{TOO_FREQUENT, TOO_FREQUENT, TOO_FREQUENT, "", TOO_FREQUENT, ""}},
      {"rounds",
       json::array{json::array{}, json::array{}, json::array{}, json::array{picture("a", 1)},
                   json::array{}, json::array{picture("b", 2)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  params_.backoff_first = 1;
  params_.backoff_max = 2;
  ASSERT_EQ(run(), "");
  const auto submits = server.records("submit");
  ASSERT_EQ(submits.size(), 6u);
  const int waits[] = {1, 2, 2, 0, 1};  // before submits 2 to 6
  for (size_t i = 1; i < submits.size(); ++i) {
    EXPECT_GE(gap_before(submits, i), waits[i - 1]) << "before submit " << i + 1;
  }
  const std::string said =
      std::string("[WARN p1] 页面提示请求过于频繁：“") + TOO_FREQUENT + "”，所有页签暂停 ";
  EXPECT_EQ(count_prefix(lines_, said + "1 秒"), 2u);
  EXPECT_EQ(count_prefix(lines_, said + "2 秒"), 2u);
  EXPECT_EQ(count_prefix(lines_, "[INFO p1] 暂停结束，继续提交提示词。"), 4u);
  EXPECT_EQ(stats().back(), (Totals{2, 2}));
}

// A used-up quota waits backoff_max when no renewal time is set; a Stop ends the wait.
TEST_F(PageSignalsRunTest, AUsedUpQuotaWaitsAndAStopEndsTheWait) {
  ChatServer server(json::object{{"answers", json::array{"今日生成次数已用完，请明日再来"}}});
  params_.start_url = server.url("/chat/");
  params_.quota_resume_at = "";
  params_.backoff_max = 3600;
  const std::string failure = run([&](const std::string& line) {
    if (line.rfind("[WARN p1] 页面提示次数已用完：", 0) == 0) stop_.set();
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(
      count_prefix(
          lines_,
          "[WARN p1] 页面提示次数已用完：“今日生成次数已用完，请明日再来”，所有页签暂停 3600 秒"),
      1u);
  EXPECT_EQ(server.records("submit").size(), 1u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

}  // namespace
}  // namespace marlowen
