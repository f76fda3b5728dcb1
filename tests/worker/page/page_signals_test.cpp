// The built-in table of page states read against the texts of pages that want a person,
// want the run to slow down, or answer as usual.
#include "worker/page/page_signals.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowen {
namespace {

TEST(PageSignalsTest, TheBuiltInTableReadsTheUsualWording) {
  const std::string prompt = "画一只猫，不要验证码风格，不要出现“上限”二字";
  const struct {
    const char* what;
    PageTexts texts;
    PageReading expected;
  } cases[] = {
      {"an ordinary answer", {"https://chat.example/chat/", {}, "好的，为你生成了 4 张图片"}, {}},
      {"a sign-in wall",
       {"https://chat.example/chat/", {"登录后即可继续使用 登录"}, ""},
       {PageCondition::kNeedsPerson, "登录后即可继续使用 登录"}},
      {"a verification",
       {"https://chat.example/chat/", {"请完成安全验证 向右拖动滑块"}, ""},
       {PageCondition::kNeedsPerson, "请完成安全验证 向右拖动滑块"}},
      {"a sign-in address",
       {"https://chat.example/passport/web/", {}, ""},
       {PageCondition::kNeedsPerson, "https://chat.example/passport/web/"}},
      {"too many requests",
       {"https://chat.example/chat/", {}, "你的请求过于频繁，请稍后再试"},
       {PageCondition::kSlowDown, "你的请求过于频繁，请稍后再试"}},
      {"a used-up quota, though it says to try later too",
       {"https://chat.example/chat/", {}, "今日生成次数已用完，请稍后再试或明日再来"},
       {PageCondition::kQuota, "今日生成次数已用完，请稍后再试或明日再来"}},
      {"a wall over a refusal",
       {"https://chat.example/chat/", {"扫码登录"}, "请求过于频繁"},
       {PageCondition::kNeedsPerson, "扫码登录"}},
      {"the prompt echoed in the answer", {"https://chat.example/chat/", {}, prompt + "好的"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_page_texts(c.texts, builtin_page_signals(), prompt), c.expected);
  }
}

// A long text is cut around the word that matched, on one line.
TEST(PageSignalsTest, ALongTextIsCutAroundTheMatchedWord) {
  const std::string before(100, 'a');
  const std::string after(100, 'b');
  const PageReading reading =
      read_page_texts({"", {}, before + "\n请求太频繁了\n" + after}, builtin_page_signals(), "");
  EXPECT_EQ(reading.condition, PageCondition::kSlowDown);
  EXPECT_EQ(reading.text,
            "…" + std::string(36, 'a') + " 请求太频繁了 " + std::string(38, 'b') + "…");
}

}  // namespace
}  // namespace marlowen
