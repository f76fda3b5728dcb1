#include "common/text.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

TEST(TrimTest, CutsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n", ""},
      {"\u3000\u3000文字\u3000", "文字"},
      {"\u00a0x\u00a0", "x"},
      {"\u2028x\u2029", "x"},
      {"\x1fx\x1c", "x"},
      {"\xffx ", "\xffx"},  // invalid UTF-8 stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(SplitLinesTest, SplitsAtEveryLineBoundary) {
  using V = std::vector<std::string>;
  const struct {
    std::string in;
    V out;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\vb\fc", {"a", "b", "c"}},
      {"a\x1c"
       "b\x1d"
       "c\x1e"
       "d",
       {"a", "b", "c", "d"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\x1f"
       "b",
       {"a\x1f"
        "b"}},  // U+001F separates no lines
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace marlowen

namespace marlowen {
namespace {

TEST(SplitCodePointsTest, SplitsTextIntoWholeCodePoints) {
  EXPECT_EQ(split_code_points("a你😀"), (std::vector<std::string>{"a", "你", "😀"}));
  // A thumbs-up with a skin tone is two code points; both arrive.
  EXPECT_EQ(split_code_points("👍🏽"), (std::vector<std::string>{"👍", "🏽"}));
  // Malformed bytes are kept one by one rather than dropped.
  EXPECT_EQ(split_code_points("\xE4\xBD"
                              "x"),
            (std::vector<std::string>{"\xE4", "\xBD", "x"}));
  EXPECT_TRUE(split_code_points("").empty());
}

TEST(OneLineExcerptTest, KeepsForeignTextOnOneLineAndWithinItsLength) {
  // A page or a row could otherwise write lines that look like the program's own.
  EXPECT_EQ(one_line_excerpt("ok\n[SAVED r1 p1] x.png\r\n\tend", 100),
            "ok [SAVED r1 p1] x.png   end");
  EXPECT_EQ(one_line_excerpt("a\u2028b\u0085c\x1b[31m", 100), "a b c [31m");
  EXPECT_EQ(one_line_excerpt("图片图片图片", 4), "图片图片…");
  EXPECT_EQ(one_line_excerpt("图片", 2), "图片");
  EXPECT_EQ(one_line_excerpt("ab\xff"
                             "cd",
                             3),
            "ab\xff…");
  EXPECT_EQ(one_line_excerpt(std::string(1000, 'x'), LOGGED_TEXT_CHARS),
            std::string(LOGGED_TEXT_CHARS, 'x') + "…");
}

TEST(ZeroPaddedTest, PadsButNeverCuts) {
  EXPECT_EQ(zero_padded(7, 3), "007");
  EXPECT_EQ(zero_padded(42, 3), "042");
  EXPECT_EQ(zero_padded(1000, 3), "1000");
  EXPECT_EQ(zero_padded(100, 2), "100");
}

}  // namespace
}  // namespace marlowen
