#include "library/png_text.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>

#include "common/timestamps.h"
#include "support/test_pictures.h"

namespace marlowen {
namespace {

// A PNG file read with libpng: its pixels and its text chunks by keyword.
struct DecodedPng {
  std::vector<std::vector<uint8_t>> rows;
  std::multimap<std::string, std::string> texts;
};

struct ReadCursor {
  std::string_view bytes;
};

void read_from_string(png_structp png, png_bytep out, png_size_t length) {
  auto* cursor = static_cast<ReadCursor*>(png_get_io_ptr(png));
  if (length > cursor->bytes.size()) png_error(png, "read past the end");
  std::copy_n(cursor->bytes.data(), length, out);
  cursor->bytes.remove_prefix(length);
}

DecodedPng decode_with_libpng(const std::string& file) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  DecodedPng decoded;
  ReadCursor cursor{file};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("libpng could not read the file");
  }
  png_set_read_fn(png, &cursor, read_from_string);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_bytepp rows = png_get_rows(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) {
    decoded.rows.emplace_back(rows[y], rows[y] + row_bytes);
  }
  png_textp text = nullptr;
  const int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count; ++i) {
    const size_t length = text[i].compression == PNG_ITXT_COMPRESSION_NONE ? text[i].itxt_length
                                                                           : text[i].text_length;
    decoded.texts.emplace(text[i].key, std::string(text[i].text, length));
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return decoded;
}

TEST(PngTextTest, ProvenanceReadsBackWithLibpngAndLeavesThePixelsAlone) {
  const std::string plain = testing::make_png(90, 160, 0x0f0f0f0f12345678, 0, 9);
  const std::string prompt = "一只在雨中撑伞的橘猫，电影感";
  const std::string tagged =
      with_png_text(plain, provenance_text(prompt, "https://www.doubao.com/chat/", 86400));

  const DecodedPng before = decode_with_libpng(plain);
  const DecodedPng after = decode_with_libpng(tagged);
  EXPECT_EQ(after.rows, before.rows);
  const std::multimap<std::string, std::string> expected = {
      {"Description", prompt},
      {"Source", "https://www.doubao.com/chat/"},
      {"Creation Time", iso8601_local_time(86400)},
      {"Software", std::string("Marlowen ") + MARLOWEN_VERSION},
  };
  EXPECT_EQ(after.texts, expected);
  // The pixel data is copied as it was: the file grows by the chunks alone.
  EXPECT_NE(tagged.find(plain.substr(plain.find("IDAT") - 4)), std::string::npos);
}

TEST(PngTextTest, WritingAgainReplacesTheChunksOfTheSameKeywords) {
  const std::string plain = testing::make_png(90, 160, 42);
  const std::string first = with_png_text(plain, {{"Description", "old"}, {"Comment", "kept"}});
  const std::string second = with_png_text(first, {{"Description", "新的"}});
  const std::multimap<std::string, std::string> expected = {{"Description", "新的"},
                                                            {"Comment", "kept"}};
  EXPECT_EQ(decode_with_libpng(second).texts, expected);
  EXPECT_EQ(read_png_text(second).size(), 2u);
}

TEST(PngTextTest, RefusesDamagedFilesAndKeywordsThePngFormatForbids) {
  const std::string png = testing::make_png(90, 160, 42);
  const struct {
    const char* name;
    std::string bytes;
    std::string keyword;
  } cases[] = {
      {"not a PNG", "GIF89a" + png.substr(6), "Source"},
      {"cut inside a chunk", png.substr(0, png.size() / 2), "Source"},
      {"no IHDR first", png.substr(0, 8) + png.substr(png.find("IDAT") - 4), "Source"},
      {"empty keyword", png, ""},
      {"keyword too long", png, std::string(PNG_KEYWORD_MAX + 1, 'k')},
      {"keyword with NUL", png, std::string("Sou\0rce", 7)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(with_png_text(c.bytes, {{c.keyword, "x"}}), PngTextError) << c.name;
  }
}

}  // namespace
}  // namespace marlowen
