// Unicode-aware text helpers over UTF-8 strings.
// Bytes that are not valid UTF-8 are kept as they are and never count as white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marlowen {

// True for Unicode white space: blanks, tabs, line breaks, the information separators
// U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and the ideographic space U+3000.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end.
std::string trim(std::string_view text);

// Splits `text` at every line boundary: LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085,
// U+2028 and U+2029. The boundaries are dropped; a boundary at the very end does not
// start an empty last line.
std::vector<std::string> split_lines(std::string_view text);

// Splits `text` into its code points, each as its own UTF-8 string. A malformed byte
// stands for itself, so nothing is lost.
std::vector<std::string> split_code_points(std::string_view text);

// How many characters of a text this program did not write (a page's dialog, a path in a
// library's row) a log line shows: enough to recognise it, too few to flood the log.
inline constexpr size_t LOGGED_TEXT_CHARS = 200;

// `text` made safe to show inside one log line: every line boundary, tab and other control
// character becomes a space, and past `max_chars` code points it is cut and ends with
// "…". A malformed byte counts as one character and is kept.
std::string one_line_excerpt(std::string_view text, size_t max_chars);

// `number` in decimal, zero-padded on the left to at least `width` digits; longer numbers
// are not cut ("r" + zero_padded(7, 3) is "r007", zero_padded(1234, 3) is "1234").
std::string zero_padded(long long number, int width);

// `text` with its ASCII capitals made small; every other byte as it is.
std::string ascii_lower(std::string_view text);

// The value of the hex digit `c` (either case); -1 for any other character.
int hex_digit_value(char c);
// `bytes` as lowercase hex digits, two per byte. Never fails.
std::string hex_text(std::string_view bytes);

}  // namespace marlowen
