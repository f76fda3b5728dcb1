/*
 * Checks that byte_size_text steps by 1024 and stops at GB, with no decimals for B, one for KB and
 * MB and two for GB: 12,600 / 1024 = 12.30 gives "12.3 KB".
 */
#include "common/byte_size_text.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

TEST(ByteSizeTextTest, TakesTheLargestUnitThatKeepsOneOrMore) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {12'600, "12.3 KB"},
      {1024 * 1024, "1.0 MB"},
      {1'572'864, "1.5 MB"},
      {int64_t{1023} * 1024 * 1024, "1023.0 MB"},
      {int64_t{1024} * 1024 * 1024, "1.00 GB"},
      {int64_t{5} * 1024 * 1024 * 1024 * 1024, "5120.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace marlowen
