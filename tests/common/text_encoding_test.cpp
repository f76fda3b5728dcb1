#include "common/text_encoding.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

// Each file's bytes and the text read from them; nothing for bytes of neither encoding.
TEST(TextEncodingTest, ReadsUtf8AndGb18030AndRefusesTheRest) {
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"ASCII", "cat\n", "cat\n"},
      {"UTF-8", "红猫\n", "红猫\n"},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF红猫", "红猫"},
      {"GB18030 (GBK range)", "\xBA\xEC\xC3\xA8", "红猫"},
      {"GB18030 four-byte form", "\x81\x30\x81\x30", "\xC2\x80"},
      {"a lone byte no encoding has", "\xFF", std::nullopt},
      {"a GB18030 lead byte cut off", "\xBA", std::nullopt},
      {"binary with a NUL", std::string("PNG\0\x01", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_file_as_utf8(c.bytes), c.text) << c.what;
}

TEST(TextEncodingTest, ValidUtf8IsStrict) {
  EXPECT_TRUE(is_valid_utf8("a\xC2\x80\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xBD", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace marlowen
