/*
 * Formats a byte count by dividing by 1024 step by step and taking the first unit whose value
 * stays below the next one.
 */
#include "common/byte_size_text.h"

#include <cstdio>

namespace marlowen {

namespace {

constexpr double BYTES_PER_KB = 1024.0;

// `value` with `decimals` decimals and `unit` after a space.
std::string with_unit(double value, int decimals, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

}  // namespace

std::string byte_size_text(int64_t bytes) {
  const double kb = static_cast<double>(bytes) / BYTES_PER_KB;
  const double mb = kb / BYTES_PER_KB;
  // Whole bytes need no decimals; 1536 goes on to become "1.5 KB".
  if (kb < 1) return std::to_string(bytes) + " B";
  if (mb < 1) return with_unit(kb, 1, "KB");
  if (mb < BYTES_PER_KB) return with_unit(mb, 1, "MB");
  return with_unit(mb / BYTES_PER_KB, 2, "GB");
}

}  // namespace marlowen
