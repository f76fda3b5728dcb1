/*
 * Formats times in the local zone. Each named stamp only picks a pattern for format_local_time,
 * which does the conversion.
 */
#include "common/timestamps.h"

#include <array>

namespace marlowen {

std::string format_local_time(const char* pattern, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::array<char, 128> buf{};
  // A result that does not fit the buffer gives n = 0, hence an empty string.
  const size_t n = std::strftime(buf.data(), buf.size(), pattern, &local);
  return std::string(buf.data(), n);
}

std::string today_str() {
  return format_local_time("%Y-%m-%d");
}
std::string now_stamp() {
  return format_local_time("%Y%m%d_%H%M%S");
}
std::string log_line_stamp() {
  return format_local_time("[%Y-%m-%d %H:%M:%S] ");
}
std::string log_file_stamp() {
  return format_local_time("%Y%m%d_%H%M%S");
}
std::string iso8601_local_time(std::time_t when) {
  // strftime writes the offset as "+0800"; ISO 8601's extended form wants "+08:00".
  std::string text = format_local_time("%Y-%m-%dT%H:%M:%S%z", when);
  // The minutes are the last two digits: "+0530" becomes "+05:30".
  text.insert(text.size() - 2, 1, ':');
  return text;
}

}  // namespace marlowen
