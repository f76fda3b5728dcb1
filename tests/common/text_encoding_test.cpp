#include "common/text_encoding.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

// Each file's bytes and the text read from them; nothing for bytes of neither encoding,
// nor for another encoding's text that is GB18030 only by chance.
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
      {"GB18030 with a rare character", "\xBA\xEC\xC3\xA8\xB5\xC4\x81\x30\x81\x30",
       "红猫的\xC2\x80"},
      // Big5 bytes that are GB18030 too, read as private-use and rare characters.
      {"Big5 紅貓", "\xAC\xF5\xBF\xDF", std::nullopt},
      {"Big5 窗台上的貓，海邊的燈塔",
       "\xB5\xA1\xA5\x78\xA4\x57\xAA\xBA\xBF\xDF\xA1\x41\xAE\xFC\xC3\xE4\xAA\xBA\xBF\x4F\xB6\xF0",
       std::nullopt},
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
