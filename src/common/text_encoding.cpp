#include "common/text_encoding.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <system_error>

#include "common/fs.h"

namespace marlowen {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The length of the UTF-8 sequence that starts at `bytes[i]`, checked in full; 0 when it
// is malformed.
size_t utf8_sequence_length(std::string_view bytes, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  uint32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, lowest = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, lowest = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, lowest = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (code < lowest || code > 0x10FFFF || surrogate) return 0;
  return length;
}

// `bytes` converted from GB18030 to UTF-8; nothing when they are not GB18030.
std::optional<std::string> utf8_from_gb18030(std::string_view bytes) {
  iconv_t converter = iconv_open("UTF-8", "GB18030");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Every GB18030 character (at most 4 bytes) becomes at most 4 bytes of UTF-8.
  out.resize(bytes.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  size_t result = 0;
  while (in_left > 0 && result != static_cast<size_t>(-1)) {
    result = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
    if (result == static_cast<size_t>(-1) && errno == E2BIG) {
      const size_t used = static_cast<size_t>(out_ptr - out.data());
      out.resize(out.size() * 2);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
      result = 0;
    }
  }
  iconv_close(converter);
  if (result == static_cast<size_t>(-1)) return std::nullopt;  // EILSEQ or EINVAL: not GB18030
  out.resize(static_cast<size_t>(out_ptr - out.data()));
  return out;
}

// True when `byte` is in [low, high].
bool within(uint8_t byte, uint8_t low, uint8_t high) {
  return byte >= low && byte <= high;
}

// True when GB18030 `bytes` read as Chinese text: at most MAX_RARE_SHARE of their
// characters beyond ASCII lie outside GB2312's symbols and hanzi (which written Chinese
// keeps to almost entirely), in the private-use rows, or in the four-byte forms. Text of
// another encoding that happens to be GB18030 too (Big5 above all) is mostly such
// characters.
bool plausible_gb18030(std::string_view bytes) {
  // Rare characters allowed per character beyond ASCII: a few names or traditional forms
  // in a Chinese text, while Big5 read as GB18030 has half or more.
  constexpr double MAX_RARE_SHARE = 1.0 / 3;
  size_t wide = 0;
  size_t rare = 0;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    ++wide;
    const auto trail = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : uint8_t{0};
    if (within(trail, 0x30, 0x39)) {  // a four-byte form
      ++rare;
      i += 4;
      continue;
    }
    const bool gb2312 =
        (within(lead, 0xA1, 0xA9) || within(lead, 0xB0, 0xF7)) && within(trail, 0xA1, 0xFE);
    rare += !gb2312;
    i += 2;
  }
  return static_cast<double>(rare) <= MAX_RARE_SHARE * static_cast<double>(wide);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::optional<std::string> text_file_as_utf8(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (!plausible_gb18030(bytes)) return std::nullopt;
  return utf8_from_gb18030(bytes);
}

std::string read_text_file(const std::filesystem::path& file, uintmax_t max_bytes) {
  using Kind = TextFileError::Kind;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw TextFileError(Kind::kMissing, "");
  if (std::filesystem::file_size(file, ec) > max_bytes) throw TextFileError(Kind::kTooLarge, "");
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (const std::filesystem::filesystem_error& e) {
    throw TextFileError(Kind::kUnreadable, e.code().message());
  }
  std::optional<std::string> text = text_file_as_utf8(bytes);
  if (!text) throw TextFileError(Kind::kNotText, "");
  return std::move(*text);
}

std::string text_file_error_sentence(const TextFileError& error, std::string_view file_kind,
                                     std::string_view shown) {
  const std::string file = std::string(file_kind) + " " + std::string(shown);
  switch (error.kind()) {
    case TextFileError::Kind::kMissing:
      return "找不到" + file;
    case TextFileError::Kind::kTooLarge:
      return file + " 太大";
    case TextFileError::Kind::kUnreadable:
      return "无法读取" + file + "（" + error.what() + "）";
    case TextFileError::Kind::kNotText:
      return file + " 既不是 UTF-8 也不是 GB18030 文本";
  }
  return file;
}

}  // namespace marlowen
