/*
 * Walks UTF-8 text from front to back for trimming, splitting and excerpts, and formats numbers
 * and bytes as ASCII. The walking functions share one loop: decode_one reads the sequence at the
 * current position, the decoded value decides what happens, and its length moves the position on.
 * Output is copied from the original bytes, not re-encoded from the decoded value, so malformed
 * bytes survive unchanged. There is no shared state.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>

namespace marlowen {
namespace {

struct Decoded {
  char32_t code;  // U+FFFD stands for a byte that is not valid UTF-8
  size_t length;  // bytes taken, at least 1
};

// Decodes one UTF-8 sequence at the start of `s` (which is not empty).
Decoded decode_one(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // ASCII is its own code, so NUL is an ordinary character here.
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t code = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    code = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    code = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    code = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut short by the end of the text consumes only its first byte; the remaining bytes
  // are then decoded one by one. Since the length is never 0, the callers' loops always end.
  if (s.size() < len) return {0xFFFD, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0, then 0x3000, the
    // ideographic space.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, len};
}

bool is_line_boundary(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_unicode_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x1C && c <= 0x20) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last character that is not white space
  bool seen_text = false;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_one(text.substr(pos));
    if (!is_unicode_space(d.code)) {
      if (!seen_text) begin = pos;
      seen_text = true;
      // Moves only on visible characters, so inner spaces stay and trailing ones fall away: " a b
      // " gives begin 1 and end 4.
      end = pos + d.length;
    }
    pos += d.length;
  }
  return seen_text ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t line_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_one(text.substr(pos));
    if (!is_line_boundary(d.code)) {
      pos += d.length;
      continue;
    }
    lines.emplace_back(text.substr(line_start, pos - line_start));
    pos += d.length;
    // CR LF is one boundary; without this skip, "a\r\nb" would gain an empty line in the middle.
    if (d.code == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
    line_start = pos;
  }
  // Keeps a last line that has no boundary after it. When the text ends in a boundary, line_start
  // equals the size and nothing is added.
  if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
  return lines;
}

std::vector<std::string> split_code_points(std::string_view text) {
  std::vector<std::string> points;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = decode_one(text.substr(pos)).length;
    points.emplace_back(text.substr(pos, length));
    pos += length;
  }
  return points;
}

std::string one_line_excerpt(std::string_view text, size_t max_chars) {
  std::string line;
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size(); ++chars) {
    const Decoded d = decode_one(text.substr(pos));
    // Tested only while a character remains, so a text of exactly max_chars is not marked as cut:
    // with 2, "ab" stays and "abc" becomes "ab…".
    if (chars == max_chars) return line + "…";
    // C0 and C1 controls and DEL, line boundaries among them.
    const bool control = d.code < 0x20 || (d.code >= 0x7F && d.code < 0xA0);
    // The boundary test matters for U+2028 and U+2029, which lie outside the control ranges.
    if (control || is_line_boundary(d.code)) {
      line += ' ';
    } else {
      line.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return line;
}

std::string zero_padded(long long number, int width) {
  std::string digits = std::to_string(number);
  const bool negative = number < 0;
  // The sign is not counted in the width: -7 with width 3 wants 4 characters, and the zeros go in
  // after the sign, giving "-007".
  const size_t wanted = static_cast<size_t>(std::max(width, 0)) + (negative ? 1 : 0);
  if (digits.size() < wanted) digits.insert(negative ? 1 : 0, wanted - digits.size(), '0');
  return digits;
}

std::string hex_text(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char byte : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    hex += DIGITS[static_cast<uint8_t>(byte) >> 4];
    hex += DIGITS[static_cast<uint8_t>(byte) & 0xf];
  }
  return hex;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace marlowen
