/*
 * Checks key_definition against a table of named and printable keys, and base64_decode against
 * padded, unpadded, binary, empty and malformed input. Both report failure by an absent result,
 * which is what the EXPECT_FALSE lines look for.
 */
#include "browser/keys.h"

#include <gtest/gtest.h>

namespace marlowen::browser {
namespace {

TEST(BrowserKeysTest, DefinesNamedKeysAndPrintableCharacters) {
  struct Case {
    std::string name;
    std::string key, code;
    int virtual_key_code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Enter", "Enter", "Enter", 13, "\r"},
      {"Tab", "Tab", "Tab", 9, ""},
      {"a", "a", "KeyA", 65, "a"},
      {"Z", "Z", "KeyZ", 90, "Z"},
      {"7", "7", "Digit7", 55, "7"},
      {" ", " ", "Space", 32, " "},
      {"?", "?", "", 0, "?"},
  };
  for (const auto& c : cases) {
    auto def = key_definition(c.name);
    ASSERT_TRUE(def) << c.name;
    EXPECT_EQ(def->key, c.key) << c.name;
    EXPECT_EQ(def->code, c.code) << c.name;
    EXPECT_EQ(def->virtual_key_code, c.virtual_key_code) << c.name;
    EXPECT_EQ(def->text, c.text) << c.name;
  }
  EXPECT_FALSE(key_definition("NoSuchKey"));
  EXPECT_FALSE(key_definition("你"));
}

TEST(BrowserKeysTest, DecodesBase64) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGVsbG8"), "hello");
  // The explicit length 4 is needed because the expected bytes start with a NUL, at which a plain
  // literal would end as an empty string.
  EXPECT_EQ(base64_decode("AP8A/w==").value(), std::string("\x00\xFF\x00\xFF", 4));
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_FALSE(base64_decode("a*b="));
}

}  // namespace
}  // namespace marlowen::browser
