// The confirmation of near fingerprints by thumbnail: copies of one photograph are the
// same picture, near but different pictures made from it are not.
#include "capture/thumbnail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "capture/picture.h"
#include "capture/picture_fixtures.h"
#include "capture/png_encoder.h"

namespace marlowen {
namespace {

using testing::fixture;

// The photograph's pixels changed by `paint`, as a PNG.
std::string changed_photo(const std::function<void(DecodedPicture&)>& paint) {
  DecodedPicture photo = decode_picture(fixture("photo.jpg"));
  paint(photo);
  return encode_png(photo.pixels.data(), photo.width, photo.height, channels_of(photo.layout));
}

// Fills the box [left, right) x [top, bottom), given in fractions of the picture.
void fill_box(DecodedPicture& picture, double left, double top, double right, double bottom,
              std::array<uint8_t, 3> colour) {
  const int channels = channels_of(picture.layout);
  for (auto y = static_cast<int64_t>(top * picture.height); y < bottom * picture.height; ++y) {
    for (auto x = static_cast<int64_t>(left * picture.width); x < right * picture.width; ++x) {
      std::copy(colour.begin(), colour.end(), &picture.pixels[(y * picture.width + x) * channels]);
    }
  }
}

void swap_red_and_blue(DecodedPicture& picture) {
  const int channels = channels_of(picture.layout);
  for (size_t i = 0; i + 2 < picture.pixels.size(); i += channels) {
    std::swap(picture.pixels[i], picture.pixels[i + 2]);
  }
}

// Glyph-like white strokes, 2 px wide every 6 px, across a tenth of the height: text
// laid over the picture.
void stroke_band(DecodedPicture& picture) {
  for (int stroke = 0; stroke * 6 < picture.width; ++stroke) {
    const double left = stroke * 6.0 / picture.width;
    fill_box(picture, left, 0.45, left + 2.0 / picture.width, 0.55, {255, 255, 255});
  }
}

struct CopyCase {
  const char* name;
  std::function<std::string()> make;
  bool same;
};

TEST(Thumbnail, ConfirmsCopiesOfOnePictureAndRefusesNearButDifferentOnes) {
  const CopyCase cases[] = {
      {"the same file", [] { return fixture("photo.jpg"); }, true},
      {"a smaller JPEG", [] { return fixture("photo-smaller.jpg"); }, true},
      {"re-encoded as WebP", [] { return fixture("photo-reencoded.webp"); }, true},
      {"converted to PNG", [] { return image_to_png_bytes(fixture("photo.jpg")); }, true},
      {"a box over 5 %",
       [] {
         return changed_photo([](DecodedPicture& p) {
           fill_box(p, 0.3, 0.3, 0.55, 0.5, {250, 20, 200});
         });
       },
       false},
      {"red and blue swapped", [] { return changed_photo(swap_red_and_blue); }, false},
      {"a black bar over the top 8 %",
       [] {
         return changed_photo([](DecodedPicture& p) { fill_box(p, 0, 0, 1, 0.08, {0, 0, 0}); });
       },
       false},
      {"a band of strokes", [] { return changed_photo(stroke_band); }, false},
  };
  const PictureAnalysis original = analyse_picture(fixture("photo.jpg"));
  for (const CopyCase& c : cases) {
    const PictureAnalysis copy = analyse_picture(c.make());
    const ThumbnailDifference d = original.thumbnail.difference(copy.thumbnail);
    EXPECT_EQ(original.thumbnail.same_picture(copy.thumbnail), c.same)
        << c.name << ": mean " << d.mean << ", cells " << d.differing_cells << ", distance "
        << original.fingerprint.distance(copy.fingerprint);
    EXPECT_EQ(copy.thumbnail.same_picture(original.thumbnail), c.same) << c.name;
  }
}

TEST(Thumbnail, CellsAreTheMeanColourOfTheirPart) {
  // 64 x 64 RGB: left half red, right half blue; grey keeps its level in every channel.
  DecodedPicture halves{64, 64, PixelLayout::kRgb, PixelBytes(64 * 64 * 3)};
  DecodedPicture grey{33, 33, PixelLayout::kGrey, PixelBytes(33 * 33, 77)};
  for (int64_t i = 0; i < 64 * 64; ++i) {
    const bool left = i % 64 < 32;
    halves.pixels[i * 3] = left ? 255 : 0;
    halves.pixels[i * 3 + 1] = 0;
    halves.pixels[i * 3 + 2] = left ? 0 : 255;
  }
  DecodedPicture red{5, 7, PixelLayout::kRgb, PixelBytes(5 * 7 * 3)};
  for (int64_t i = 0; i < 5 * 7; ++i)
    red.pixels[i * 3] = 255, red.pixels[i * 3 + 1] = 0, red.pixels[i * 3 + 2] = 0;
  DecodedPicture blue = red;
  for (int64_t i = 0; i < 5 * 7; ++i) std::swap(blue.pixels[i * 3], blue.pixels[i * 3 + 2]);
  DecodedPicture grey77{4, 4, PixelLayout::kRgb, PixelBytes(4 * 4 * 3, 77)};

  // Half the cells red and half blue: each differs fully from an all-red picture.
  EXPECT_EQ(Thumbnail::of(halves).difference(Thumbnail::of(red)).differing_cells,
            THUMBNAIL_SIDE * THUMBNAIL_SIDE / 2);
  EXPECT_DOUBLE_EQ(Thumbnail::of(red).difference(Thumbnail::of(blue)).mean, 2 * 255 / 3.0);
  EXPECT_DOUBLE_EQ(Thumbnail::of(grey).difference(Thumbnail::of(grey77)).mean, 0.0);
}

TEST(Thumbnail, StoredBytesCompareAsTheThumbnailDid) {
  const Thumbnail photo = analyse_picture(fixture("photo.jpg")).thumbnail;
  const Thumbnail smaller = analyse_picture(fixture("photo-smaller.jpg")).thumbnail;
  const Thumbnail swapped = analyse_picture(changed_photo(swap_red_and_blue)).thumbnail;
  const std::string stored = photo.bytes();
  ASSERT_EQ(stored.size(), THUMBNAIL_BYTES);

  const Thumbnail restored = Thumbnail::from_bytes(stored);
  EXPECT_EQ(restored.difference(smaller).mean, photo.difference(smaller).mean);
  EXPECT_TRUE(restored.same_picture(smaller));
  EXPECT_FALSE(restored.same_picture(swapped));
  // A record without a thumbnail (or a cut one) confirms nothing, not even itself.
  for (const std::string& damaged : {std::string(), stored.substr(1)}) {
    EXPECT_TRUE(Thumbnail::from_bytes(damaged).bytes().empty());
    EXPECT_FALSE(Thumbnail::from_bytes(damaged).same_picture(photo));
  }
}

}  // namespace
}  // namespace marlowen
