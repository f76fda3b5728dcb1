// The watch of rounds without pictures: which warning a sequence of rounds raises, when,
// and when a passing picture clears it.
#include "worker/capture/picture_drought.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlowen {
namespace {

constexpr const char* NO_PICTURE =
    "[WARN p1] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。";

std::string refused_text(const std::string& latest) {
  return "[WARN p1] 已连续 5 轮收到的图片都不符合尺寸或比例要求（最近一张 " + latest +
         "），请检查比例设置。";
}

// The round at `index` of a sequence: N brought no picture, S only pictures refused for
// their size or shape, the latest (100 + index) x 200, B only bodies refused for their
// length, P a picture that passed.
RoundPictures round_of(char code, int index) {
  using Kind = RoundPictures::Kind;
  switch (code) {
    case 'S':
      return {Kind::kRefused, PictureSize{100 + index, 200}};
    case 'B':
      return {Kind::kRefused, std::nullopt};
    case 'P':
      return {Kind::kPassed, std::nullopt};
    default:
      return {Kind::kNone, std::nullopt};
  }
}

TEST(PictureDroughtTest, WhichWarningARunOfRoundsRaisesAndWhenItClears) {
  const struct {
    const char* rounds;
    // Per round: . nothing, W the no-picture warning, R the refused warning (with the next
    // of `sizes`), C the warning cleared.
    const char* expected;
    std::vector<const char*> sizes;
  } cases[] = {
      {"NNNNN", "....W", {}},
      {"NNNNNNNP", "....W..C", {}},
      {"NNNNPNNNNN", ".........W", {}},  // a picture before the fifth starts the count anew
      {"SSSSS", "....R", {"104x200"}},
      {"SSSBB", "....R", {"102x200"}},  // bodies too short have no size: the latest known
      {"BBBBB", "....W", {}},           // no size known at all
      {"NSSSS", "....W", {}},
      {"SSSSN", "....W", {}},
      {"SSSSSNSSSSSP", "....R......C", {"104x200"}},  // once per drought
      {"SSSSSPSSSSS", "....RC....R", {"104x200", "110x200"}},
      // A round without pictures starts the refusals' count anew; once it is reached, the
      // refused warning follows the no-picture one.
      {"SSNSSSSSP", "....W..RC", {"107x200"}},
      {"BBBBBS", "....WR", {"105x200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rounds);
    PictureDroughtWatch watch;
    auto size = c.sizes.begin();
    const std::string rounds = c.rounds;
    for (size_t i = 0; i < rounds.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      const std::optional<std::string> change =
          watch.round_ended("p1", round_of(rounds[i], static_cast<int>(i)));
      switch (c.expected[i]) {
        case 'W':
          EXPECT_EQ(change, NO_PICTURE);
          break;
        case 'R':
          ASSERT_NE(size, c.sizes.end());
          EXPECT_EQ(change, refused_text(*size++));
          break;
        case 'C':
          EXPECT_EQ(change, "");
          break;
        default:
          EXPECT_EQ(change, std::nullopt);
      }
    }
    EXPECT_EQ(size, c.sizes.end());
  }
}

TEST(PictureDroughtTest, EachTabCountsItsOwnRounds) {
  PictureDroughtWatch watch;
  const RoundPictures none{RoundPictures::Kind::kNone, std::nullopt};
  const RoundPictures passed{RoundPictures::Kind::kPassed, std::nullopt};
  for (int round = 1; round < NO_PICTURE_WARN_ROUNDS; ++round) {
    EXPECT_EQ(watch.round_ended("p1", none), std::nullopt);
    EXPECT_EQ(watch.round_ended("p2", passed), std::nullopt);
    EXPECT_EQ(watch.round_ended("p10", none), std::nullopt);
  }
  EXPECT_EQ(watch.round_ended("p2", passed), std::nullopt);
  EXPECT_EQ(watch.round_ended("p10", none),
            "[WARN p10] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。");
  EXPECT_EQ(watch.round_ended("p1", none), NO_PICTURE);
  EXPECT_EQ(watch.round_ended("p1", passed), "");
  EXPECT_EQ(watch.round_ended("p10", none), std::nullopt);
}

}  // namespace
}  // namespace marlowen
