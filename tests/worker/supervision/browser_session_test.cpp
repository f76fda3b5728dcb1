// The browser opened without a run, against the local chat page: the page check reports
// what the run would find and touches nothing; the sign-in waits for the user and ends
// when the browser is closed or the user stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/chat_server.h"
#include "support/processes.h"
#include "worker/run/run_harness.h"
#include "worker/supervision/page_check.h"
#include "worker/supervision/sign_in.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ChatServer;

json::object picture(const char* name, int seed) {
  return {{"name", name},
          {"generate", {{"width", 540}, {"height", 960}, {"seed", seed}, {"format", "PNG"}}}};
}

using BrowserSessionTest = WorkerRunTest;

// What the check reports on pages the built-in profile knows, and on ones only a page
// profile reaches; it types and submits nothing, and leaves a snapshot.
TEST_F(BrowserSessionTest, CheckPageReportsWhatARoundWouldFindAndSubmitsNothing) {
  struct Case {
    const char* name;
    json::object page;
    std::string profile;  // empty: the built-in one
    std::string input_line, submit_line;
    int pictures;
    std::string verdict;  // the check's last line
  };
  const std::string usable = "[DONE] 页面可用：找到输入框，没找到发送按钮，提交时将改按回车。";
  const std::string no_input = "[WARN] 页面不正常：没找到输入框。";
  const std::string enter_instead =
      "[CHECK] 提交按钮：没有选择器找到可见的按钮，提交时将改按回车。";
  const std::vector<Case> cases = {
      {"a page with earlier pictures",
       {{"history", json::array{picture("h1", 1), picture("h2", 2)}}},
       "",
       "[CHECK] 输入框：\"textarea\" 找到了可见的元素。",
       "[CHECK] 提交按钮：{\"text\":\"发送\"} 找到了可见的按钮。",
       2,
       PAGE_FINE_LINE},
      {"a redesigned page",
       {{"button", "renamed"}},
       "",
       "[CHECK] 输入框：\"textarea\" 找到了可见的元素。",
       enter_instead,
       0,
       usable},
      {"a redesigned page of components with its profile",
       {{"button", "renamed"}, {"shadow_input", true}},
       R"({"input_selectors": ["#gone", "textarea"], "submit_selectors": [{"text": "提交问题"}]})",
       "[CHECK] 输入框：\"textarea\" 找到了可见的元素。",
       "[CHECK] 提交按钮：{\"text\":\"提交问题\"} 找到了可见的按钮。",
       0,
       PAGE_FINE_LINE},
      {"a profile whose input is not there",
       {},
       R"({"input_selectors": ["#gone"]})",
       "[CHECK] 输入框：找不到提示词输入框，请调整选择器。",
       "[CHECK] 提交按钮：{\"text\":\"发送\"} 找到了可见的按钮。",
       0,
       no_input},
  };
  // A snapshot folder that an earlier version left readable by all.
  fs::create_directories("logs/snapshots");
  fs::permissions("logs/snapshots", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    ChatServer server(c.page);
    params_.start_url = server.url("/chat/");
    params_.page_profile = c.profile.empty() ? "" : "profile.json";
    if (!c.profile.empty()) std::ofstream("profile.json") << c.profile;
    ASSERT_EQ(run_attempt(check_page_attempt), "");
    EXPECT_TRUE(has_line(lines_, c.input_line));
    EXPECT_TRUE(has_line(lines_, c.submit_line));
    EXPECT_TRUE(
        has_line(lines_, "[CHECK] 页面载入的图片响应：" + std::to_string(c.pictures) + " 个。"));
    EXPECT_EQ(count_prefix(lines_, "[INFO p1] 页面快照已保存："), 1u);
    // The check ends with its verdict, before the browser closes.
    const auto done = std::find(lines_.begin(), lines_.end(), "[DONE] 页面检查完成。");
    ASSERT_TRUE(done != lines_.end() && done + 1 != lines_.end());
    EXPECT_TRUE(done[1].starts_with(c.verdict)) << done[1];
    EXPECT_TRUE(has_line(lines_, "[DONE] 浏览器关闭。"));
    EXPECT_TRUE(server.records("submit").empty());
    EXPECT_TRUE(server.records("click").empty());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator("logs/snapshots"), fs::directory_iterator()),
            2 * static_cast<long>(cases.size()));  // each a .png and its .html
  // A snapshot shows the signed-in page: the user's alone, also in a folder made open.
  EXPECT_EQ(fs::status("logs/snapshots").permissions(), fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator("logs/snapshots")) {
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
}

// A selector the page refuses is named, and the check goes on to the buttons.
TEST_F(BrowserSessionTest, CheckPageNamesASelectorThePageRefuses) {
  ChatServer server;
  params_.start_url = server.url("/chat/");
  params_.page_profile = "profile.json";
  std::ofstream("profile.json") << R"({"input_selectors": ["textarea["]})";
  ASSERT_EQ(run_attempt(check_page_attempt), "");
  EXPECT_EQ(count_prefix(lines_, "[CHECK] 输入框：页面不接受选择器 textarea[："), 1u);
  EXPECT_TRUE(has_line(lines_, "[CHECK] 提交按钮：{\"text\":\"发送\"} 找到了可见的按钮。"));
  EXPECT_TRUE(has_line(lines_, "[DONE] 页面检查完成。"));
  EXPECT_EQ(count_prefix(lines_, "[WARN] 页面不正常：没找到输入框。"), 1u);
}

// A Stop ends the check where it is: here while it looks for an input the page lacks.
TEST_F(BrowserSessionTest, AStopEndsTheCheckWhereItIs) {
  ChatServer server(json::object{{"input", "none"}});
  params_.start_url = server.url("/chat/");
  ASSERT_EQ(run_attempt(check_page_attempt,
                        [&](const std::string& line) {
                          if (line.rfind("[CHECK] 检查页面", 0) == 0) stop_.set();
                        }),
            "");
  EXPECT_EQ(count_prefix(lines_, "[CHECK] 输入框"), 0u);
  EXPECT_TRUE(has_line(lines_, "[INFO] 页面检查已停止。"));
  EXPECT_TRUE(has_line(lines_, "[DONE] 浏览器关闭。"));
}

// The sign-in browser stays open for the user until they close it or stop it, and ends
// normally either way.
TEST_F(BrowserSessionTest, SignInWaitsUntilTheBrowserIsClosedOrStopped) {
  struct Case {
    const char* name;
    std::function<void(StopFlag&)> end;
    const char* last_line;
  };
  const std::vector<Case> cases = {
      {"stopped", [](StopFlag& stop) { stop.set(); }, "[DONE] 浏览器关闭。"},
      {"closed by the user", [](StopFlag&) { testing::signal_child_browsers(SIGTERM); },
       "[INFO] 浏览器已被关闭。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    stop_.clear();
    ChatServer server;
    params_.start_url = server.url("/chat/");
    ASSERT_EQ(run_attempt(sign_in_attempt,
                          [&](const std::string& line) {
                            if (line == SIGN_IN_LINE) c.end(stop_);
                          }),
              "");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), c.last_line);
    EXPECT_TRUE(has_line(lines_, SIGN_IN_LINE));
    EXPECT_EQ(server.records("page").size(), 1u);
    EXPECT_TRUE(server.records("submit").empty());
  }
}

}  // namespace
}  // namespace marlowen
