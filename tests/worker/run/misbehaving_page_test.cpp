// Whole runs against a chat page that misbehaves the way real pages do (dialogs, a busy
// script, a crashed renderer) or that loads its pictures where the tab's own session does
// not see them (a frame of another site, a worker): the run goes on and the pictures are
// saved.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "common/text.h"
#include "common/timestamps.h"
#include "fixtures/chat_server.h"
#include "support/processes.h"
#include "worker/run/run_harness.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

// Whole runs, as WorkerRunTest makes them, against a page that misbehaves.
class MisbehavingPageTest : public WorkerRunTest {};

json::object picture(const std::string& name, int seed) {
  return {{"name", name},
          {"generate", {{"width", 720}, {"height", 1280}, {"seed", seed}, {"format", "PNG"}}}};
}

// The PNG files of round `round_no` in today's output folder.
size_t saved_in_round(int round_no) {
  const fs::path dir = fs::path("outputs") / today_str() / ("r00" + std::to_string(round_no));
  size_t count = 0;
  if (!fs::is_directory(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) count += entry.path().extension() == ".png";
  return count;
}

// Dialogs opened after the submit are answered: the pictures shown after them are saved,
// and the next round finds the input.
TEST_F(MisbehavingPageTest, DialogsAfterTheSubmitAreAnsweredAndTheRunGoesOn) {
  ChatServer server(json::object{
      {"dialogs", json::array{"alert", "confirm"}},
      {"rounds", json::array{json::array{picture("a", 1)}, json::array{picture("b", 2)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  // The dialogs and the picture after them within the window, on a loaded machine too.
  params_.wait_after_submit = 4;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(count_prefix(lines_, "[WARN p1] 页面弹出对话框（alert）：图片已生成，已自动关闭。"),
            2u);
  EXPECT_EQ(count_prefix(lines_, "[WARN p1] 页面弹出对话框（confirm）：要继续吗？，已自动关闭。"),
            2u);
  EXPECT_EQ(server.records("submit").size(), 2u);
  EXPECT_EQ(saved_in_round(1), 1u);
  EXPECT_EQ(saved_in_round(2), 1u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// A dialog's text is the page's: a page that puts lines of its own in it, or pages of
// text, gets one log line of at most LOGGED_TEXT_CHARS characters of it.
TEST_F(MisbehavingPageTest, ADialogsTextIsLoggedOnOneLineAndCut) {
  const std::string forged = "好\n[SAVED r1 p1] /home/user/outputs/forged.png (720x1280, 9KB)\n";
  ChatServer server(json::object{{"dialogs", json::array{"alert"}},
                                 {"alert_text", forged + std::string(1000, 'x')},
                                 {"rounds", json::array{json::array{picture("a", 1)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 4;
  ASSERT_EQ(run(), "");
  const std::string shown = "好 [SAVED r1 p1] /home/user/outputs/forged.png (720x1280, 9KB) ";
  const std::string line = "[WARN p1] 页面弹出对话框（alert）：" + shown +
                           std::string(LOGGED_TEXT_CHARS - split_code_points(shown).size(), 'x') +
                           "…，已自动关闭。";
  EXPECT_EQ(count_prefix(lines_, line), 1u);
  EXPECT_EQ(count_prefix(lines_, "[SAVED r1 p1] /home/user"), 0u);
  EXPECT_EQ(saved_in_round(1), 1u);
}

// A script that keeps the page busy for 6 s through the wait window and into the next
// round's input search holds the run up, but does not end it.
TEST_F(MisbehavingPageTest, ABusyPageScriptDoesNotEndTheRun) {
  ChatServer server(json::object{
      {"busy_ms", 6000},
      {"rounds", json::array{json::array{picture("a", 1)}, json::array{picture("b", 2)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 2;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(server.records("submit").size(), 2u);
  // The first answer's body can only be read once the script yields, which may be after
  // its round has ended; it is saved all the same.
  EXPECT_EQ(saved_in_round(1) + saved_in_round(2), 2u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// A script that hangs the page for a minute after the first answer: the next round's
// search for the input says the tab does not answer (not that the selectors missed), the
// hung tab is replaced, and the round after that submits on the new tab.
TEST_F(MisbehavingPageTest, AHungTabIsReportedAsNotAnsweringAndReplaced) {
  ChatServer server(json::object{{"busy_ms", 60'000}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 3;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(count_prefix(lines_, "[ERROR p1] 本轮异常：页签无响应，未能输入提示词。"), 1u);
  EXPECT_EQ(count_prefix(lines_, "[WARN p1] 页签已崩溃或无响应，重新打开页签…"), 1u);
  EXPECT_EQ(server.records("page").size(), 2u);
  EXPECT_EQ(server.records("submit").size(), 2u);
  EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
}

// The renderer dies in the middle of a round, as the kernel's out-of-memory killer may end
// it: the tab's own renderer alone, or every renderer of the browser (the spare one kept
// for the next tab included). That round fails with a line saying so, the crashed tab is
// closed, a new one opened, and its next round types, submits and saves.
TEST_F(MisbehavingPageTest, ACrashedTabIsReopenedAndItsNextRoundSaves) {
  const struct {
    const char* name;
    std::function<void(Worker&)> crash;
  } cases[] = {
      {"the tab's renderer", [](Worker& worker) { worker.test_tabs().at(0)->test_crash(); }},
      {"every renderer", [](Worker&) { EXPECT_GT(testing::signal_renderers(SIGKILL), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServer server(json::object{
        {"rounds", json::array{json::array{picture("a", 1)}, json::array{picture("b", 2)}}}});
    lines_.clear();
    fs::remove_all("outputs");
    params_.start_url = server.url("/chat/");
    params_.max_rounds = 2;
    params_.wait_after_submit = 3;
    const std::string failure = run([&](const std::string& line) {
      if (line.rfind("[ROUND 1 p1] 已提交，监听", 0) == 0) c.crash(*worker_);
    });
    EXPECT_EQ(failure, "");
    // Said in the program's words, whatever the driver was doing when the tab went.
    EXPECT_EQ(count_prefix(lines_, "[ERROR p1] 本轮异常：页签已崩溃"), 1u);
    EXPECT_EQ(count_prefix(lines_, "[WARN p1] 页签已崩溃或无响应，重新打开页签…"), 1u);
    EXPECT_EQ(server.records("submit").size(), 2u);
    EXPECT_EQ(server.records("page").size(), 2u);
    EXPECT_EQ(saved_in_round(2), 1u);
    EXPECT_EQ(lines_.back(), "[DONE] 浏览器关闭。");
  }
}

// Pictures loaded by a frame from another site (its own renderer) and by a worker of the
// page reach the tab's capture like the page's own.
TEST_F(MisbehavingPageTest, PicturesOfFramesFromOtherSitesAndOfWorkersAreSaved) {
  json::object framed = picture("framed", 1);
  framed["via"] = "iframe";
  json::object fetched = picture("fetched", 2);
  fetched["via"] = "worker";
  ChatServer server(
      json::object{{"rounds", json::array{json::array{framed, fetched, picture("own", 3)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 3;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(server.records("image").size(), 3u);
  EXPECT_EQ(saved_in_round(1), 3u);
  EXPECT_EQ(count_prefix(lines_, "[WARN]"), 0u);
}

// A picture the page's service worker serves (fetching it itself) is taken like any other.
TEST_F(MisbehavingPageTest, PicturesServedByAServiceWorkerAreSaved) {
  ChatServer server(json::object{{"service_worker", true},
                                 {"rounds", json::array{json::array{picture("a", 1)}}}});
  params_.start_url = server.url("/chat/");
  params_.max_rounds = 1;
  params_.wait_after_submit = 2;
  ASSERT_EQ(run(), "");
  const auto images = server.records("image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NE(images[0].at("query").as_string().find("sw=1"), std::string::npos);
  EXPECT_EQ(saved_in_round(1), 1u);
  EXPECT_EQ(count_prefix(lines_, "[WARN]"), 0u);
}

}  // namespace
}  // namespace marlowen
