#include "library/picture_names.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

// Names are made and read back alike; any other name tells nothing.
TEST(PictureNamesTest, ANameReadsBackAsTheRoundAndTabItWasMadeFor) {
  EXPECT_EQ(round_folder_name(7), "r007");
  EXPECT_EQ(round_folder_name(1234), "r1234");
  const struct {
    int64_t round_no;
    const char* label;
    int64_t ordinal;
    const char* name;
  } made[] = {
      {7, "p2", 3, "20261215_101010_r007_p2_03.png"},
      {1234, "p10", 120, "20261215_101010_r1234_p10_120.png"},
  };
  for (const auto& c : made) {
    EXPECT_EQ(picture_file_name("20261215_101010", c.round_no, c.label, c.ordinal), c.name);
    const auto parts = parse_picture_file_name(c.name);
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->round_no, c.round_no);
    EXPECT_EQ(parts->label, c.label);
  }
  for (const char* other :
       {"holiday.png", "20261215_101010_r007_p2_03.jpg",
        "20261215_101010_r99999999999999999999_p1_01.png", "tmp-20261215_101010_r007_p2_03.png"}) {
    EXPECT_FALSE(parse_picture_file_name(other)) << other;
  }
}

}  // namespace
}  // namespace marlowen
