/*
 * Tests the picture operations from raw bytes to result: the aspect filter, the 64-bit fingerprint
 * with its distance and hex form, conversion to 8-bit RGB or RGBA PNG, the size probe, and the
 * refusal of broken or oversized input. Conversions are checked by reading the raw PNG header and
 * then decoding the PNG again to compare pixels. Inputs are committed fixtures or pictures made in
 * memory, and many expected pixels follow from a formula in x and y. Input that cannot be used has
 * to end in a PictureError.
 */
#include "capture/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/decoded_picture.h"
#include "capture/picture_fixtures.h"
#include "capture/png_encoder.h"

namespace marlowen {
namespace {

using testing::fixture;

// ---------------------------------------------------------------------------------------
// Aspect filter

struct AspectCase {
  int64_t width;
  int64_t height;
  bool enable_916;
  // Has no effect while enable_916 is off: 5000 x 1 with only this flag set is accepted.
  bool require_916_portrait;
  bool enable_43;
  // Relative to the wanted ratio, not absolute: 0.03 around 9:16 allows 0.5625 +- 0.016875, which
  // at height 1920 is 1047.6 to 1112.4 pixels, so widths 1048 to 1112 pass.
  double tol;
  bool accepted;
};

TEST(AspectOkMulti, AcceptsExactlyTheConfiguredShapes) {
  constexpr bool T = true;
  constexpr bool F = false;
  // Many cases sit in pairs on both sides of a bound. For 4:3 at tolerance 0.03 and height 1024
  // the band runs from 1324.4 to 1406.3 pixels, so 1325 and 1406 pass while 1324 and 1407 fail.
  // The bounds themselves belong to the band, which the 9/32 and 27/32 cases pin down.
  const AspectCase cases[] = {
      // defaults: 9:16 upright only, 4:3 off, tolerance 0.03
      {1080, 1920, T, T, F, 0.03, T},
      {1024, 1792, T, T, F, 0.03, T},
      {1048, 1920, T, T, F, 0.03, T},  // narrowest accepted width at 1920
      {1112, 1920, T, T, F, 0.03, T},  // widest
      {1047, 1920, T, T, F, 0.03, F},
      {1113, 1920, T, T, F, 0.03, F},
      {1024, 1536, T, T, F, 0.03, F},
      {1920, 1080, T, T, F, 0.03, F},
      {1000, 1000, T, T, F, 0.03, F},
      // lying 16:9 once upright-only is cleared
      {1920, 1080, T, F, F, 0.03, T},
      {1080, 1920, T, F, F, 0.03, T},
      {1000, 1000, T, F, F, 0.03, F},
      // 4:3 on (band about 0.04 at tolerance 0.03)
      {1024, 768, F, F, T, 0.03, T},
      {768, 1024, F, F, T, 0.03, T},
      {1325, 1024, F, F, T, 0.03, T},
      {1406, 1024, F, F, T, 0.03, T},
      {1324, 1024, F, F, T, 0.03, F},
      {1407, 1024, F, F, T, 0.03, F},
      {1080, 1920, F, F, T, 0.03, F},
      {1024, 768, T, T, T, 0.03, T},
      // all three set: lying 16:9 fails the upright test and is no 4:3 shape
      {1920, 1080, T, T, T, 0.03, F},
      // both off: everything passes, strips included
      {1, 5000, F, F, F, 0.03, T},
      {5000, 1, F, T, F, 0.03, T},
      // exactly on a band edge (values exact in binary): 9/32 and 27/32 at 0.5625 +- 0.28125
      {9, 32, T, T, F, 0.5, T},
      {27, 32, T, T, F, 0.5, T},
      {8, 32, T, T, F, 0.5, F},
  };
  for (const AspectCase& c : cases) {
    EXPECT_EQ(aspect_ok_multi(c.width, c.height, c.enable_916, c.require_916_portrait, c.enable_43,
                              c.tol),
              c.accepted)
        << c.width << " x " << c.height << " 916=" << c.enable_916
        << " portrait=" << c.require_916_portrait << " 43=" << c.enable_43 << " tol=" << c.tol;
  }
}

TEST(AspectOkMulti, RejectsSquareWheneverAShapeIsRequired) {
  struct Flags {
    bool enable_916, require_916_portrait, enable_43;
  };
  for (Flags f : {Flags{true, true, false}, Flags{true, false, false}, Flags{false, false, true},
                  Flags{true, true, true}, Flags{true, false, true}}) {
    // Even at 0.2 the bands stay clear of a square's ratio 1: 9:16 reaches up to 0.5625 * 1.2 =
    // 0.675, and 4:3 starts at 1.333 * 0.8 = 1.067.
    for (double tol : {0.005, 0.03, 0.1, 0.2}) {
      EXPECT_FALSE(
          aspect_ok_multi(1000, 1000, f.enable_916, f.require_916_portrait, f.enable_43, tol))
          << "916=" << f.enable_916 << " portrait=" << f.require_916_portrait
          << " 43=" << f.enable_43 << " tol=" << tol;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Fingerprint and distance

std::string nine_by_eight(const std::vector<std::pair<int, uint8_t>>& changes) {
  // A flat grey field of 100 in which single samples are changed; index is y * 9 + x. The picture
  // already has the size the fingerprint reduces to, so each change shows up in known bits.
  std::vector<uint8_t> samples(9 * 8, 100);
  for (auto [index, value] : changes) samples[index] = value;
  return testing::grey_png(9, 8, samples);
}

TEST(ImageDhash, BitsFollowTheNineByEightReduction) {
  EXPECT_EQ(image_dhash_from_bytes(nine_by_eight({})).bits(), 0u);
  // A bit is set when a sample is brighter than its right neighbour, and bits run row by row from
  // the top one down. Index 0 opens row 0 and so sets the highest bit. Index 70 is row 7, column
  // 7, whose comparison with column 8 is the last of the 64 and sets the lowest bit.
  EXPECT_EQ(image_dhash_from_bytes(nine_by_eight({{0, 101}})).bits(), 0x8000000000000000u);
  EXPECT_EQ(image_dhash_from_bytes(nine_by_eight({{70, 101}})).bits(), 1u);
  // Equal neighbours give 0; the right one brighter gives 0 as well.
  EXPECT_EQ(image_dhash_from_bytes(nine_by_eight({{1, 101}})).bits(), 0x4000000000000000u);
  std::vector<std::pair<int, uint8_t>> falling;
  // Nine samples falling from 200 to 120 give eight set bits, the whole top byte, while the seven
  // flat rows below add none.
  for (int x = 0; x < 9; ++x) falling.push_back({x, static_cast<uint8_t>(200 - 10 * x)});
  EXPECT_EQ(image_dhash_from_bytes(nine_by_eight(falling)).bits(), 0xff00000000000000u);
}

TEST(ImageDhash, NearDuplicatesStayWithinTheThresholdAndOtherPicturesDoNot) {
  const Fingerprint original = image_dhash_from_bytes(fixture("photo.jpg"));
  EXPECT_LE(original.distance(image_dhash_from_bytes(fixture("photo-smaller.jpg"))),
            DUP_HAMMING_THRESH);
  EXPECT_LE(original.distance(image_dhash_from_bytes(fixture("photo-reencoded.webp"))),
            DUP_HAMMING_THRESH);
  EXPECT_LE(original.distance(image_dhash_from_bytes(image_to_png_bytes(fixture("photo.jpg")))),
            DUP_HAMMING_THRESH);
  // Asks for three times the threshold, so a change that draws different pictures closer together
  // fails here before they would count as duplicates.
  EXPECT_GT(original.distance(image_dhash_from_bytes(fixture("other-photo.jpg"))),
            3 * DUP_HAMMING_THRESH);
}

TEST(Fingerprint, DistanceCountsDifferingBits) {
  const struct {
    uint64_t a, b;
    int distance;
  } cases[] = {
      {0x861f3c2c353864e6, 0x861f3c2c353864e6, 0},
      {0, ~uint64_t{0}, 64},
      {0xff00000000000000, 0x0f00000000000001, 5},
      {0x8000000000000000, 0, 1},  // the top bit counts like any other
  };
  // Both directions are compared because the distance must not depend on the order. In the third
  // case 0xff and 0x0f differ in four bits and the lowest bit adds one, which makes 5.
  for (const auto& c : cases) {
    EXPECT_EQ(Fingerprint(c.a).distance(Fingerprint(c.b)), c.distance) << std::hex << c.a;
    EXPECT_EQ(Fingerprint(c.b).distance(Fingerprint(c.a)), c.distance) << std::hex << c.a;
  }
}

// The hex form keeps its leading zeros and its 16 digits, and reads back to the value.
TEST(Fingerprint, HexIsSixteenLowerCaseDigitsThatParseBack) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0000000000000000"},
      {1, "0000000000000001"},
      {0xabcdef0123456789, "abcdef0123456789"},
      {0x00f0000000000000, "00f0000000000000"},
      {~uint64_t{0}, "ffffffffffffffff"},
  };
  for (const auto& [bits, hex] : cases) {
    EXPECT_EQ(Fingerprint(bits).hex(), hex);
    EXPECT_EQ(Fingerprint::parse(hex), Fingerprint(bits)) << hex;
  }
  // Parsing takes upper-case digits too, although hex() writes lower case.
  EXPECT_EQ(Fingerprint::parse("ABCDEF0123456789"), Fingerprint(0xabcdef0123456789));
}

TEST(Fingerprint, ParseRefusesAnyOtherText) {
  // The first four texts have the wrong length. The others contain a character that is no hex
  // digit, among them the leading space, 0x prefix and minus sign that strtoull would let through.
  for (const char* text : {"", "0", "000000000000000", "00000000000000000", "000000000000000g",
                           " 000000000000000", "0x00000000000000", "-000000000000001"}) {
    EXPECT_EQ(Fingerprint::parse(text), std::nullopt) << '"' << text << '"';
  }
}

// ---------------------------------------------------------------------------------------
// PNG normalisation

struct PngHeader {
  int bit_depth;
  int colour_type;
  int interlace;
};

// Reads fixed offsets: 8 signature bytes and 4 length bytes put the chunk type at 12 and its data
// at 16. Width and height take 8 bytes there, which leaves bit depth at 24, colour type at 25 and
// interlace at 28. The PNG must therefore have at least 29 bytes.
PngHeader png_header(const std::string& png) {
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {static_cast<uint8_t>(png[24]), static_cast<uint8_t>(png[25]),
          static_cast<uint8_t>(png[28])};
}

constexpr int PNG_RGB = 2;
constexpr int PNG_RGBA = 6;

// The converted PNG of fixture `name`, checked for 8 bits, no interlace and `colour_type`,
// decoded again.
DecodedPicture converted(const std::string& bytes, int colour_type) {
  std::string png = image_to_png_bytes(bytes);
  PngHeader header = png_header(png);
  EXPECT_EQ(header.bit_depth, 8);
  EXPECT_EQ(header.colour_type, colour_type);
  EXPECT_EQ(header.interlace, 0);
  return decode_picture(png);
}

void expect_uniform_rgb(const DecodedPicture& picture, int red, int green, int blue, int slack) {
  // The loop below steps three bytes at a time, so any other layout has to stop here. An ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(picture.layout, PixelLayout::kRgb);
  for (size_t i = 0; i < picture.pixels.size(); i += 3) {
    ASSERT_NEAR(picture.pixels[i], red, slack) << "pixel " << i / 3;
    ASSERT_NEAR(picture.pixels[i + 1], green, slack) << "pixel " << i / 3;
    ASSERT_NEAR(picture.pixels[i + 2], blue, slack) << "pixel " << i / 3;
  }
}

TEST(ImageToPng, GreyWithAlphaBecomesRgbaWithItsAlpha) {
  DecodedPicture out = converted(fixture("grey-alpha.png"), PNG_RGBA);
  ASSERT_EQ(out.width, 40);
  ASSERT_EQ(out.height, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) {
      const uint8_t* px = &out.pixels[(y * 40 + x) * 4];
      // Grey is x * 6 and alpha y * 8, so the last pixel (39, 29) is 234, 234, 234, 232. Since one
      // follows the column and the other the row, a mix-up of grey and alpha cannot pass.
      ASSERT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{x * 6, x * 6, x * 6, y * 8}));
    }
  }
}

TEST(ImageToPng, RgbaWebpKeepsItsAlpha) {
  DecodedPicture out = converted(fixture("rgba.webp"), PNG_RGBA);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      const uint8_t* px = &out.pixels[(y * 32 + x) * 4];
      // Colours must survive whatever the alpha is: the pixel at (0, 0) has alpha 0 and still has
      // to come back as 0, 0, 128. A converter that premultiplied or cleared transparent pixels
      // would fail here.
      ASSERT_EQ(std::vector<int>(px, px + 4),
                (std::vector<int>{x * 8, y * 10, 128, (x * 7 + y) % 256}));
    }
  }
}

TEST(ImageToPng, PaletteGifWithTransparencyBecomesRgbThroughItsPalette) {
  DecodedPicture out = converted(fixture("palette-transparent.gif"), PNG_RGB);
  ASSERT_EQ(out.width, 20);
  const int palette[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int x = 0; x < 20; ++x) {
    // Looks at row 9, the last of the ten, where the colours change every 7 pixels: x 0 to 6 is
    // red, 7 to 13 green and 14 to 19 blue.
    const uint8_t* px = &out.pixels[(9 * 20 + x) * 3];
    const int* colour = palette[(x / 7) % 3];
    EXPECT_EQ(std::vector<int>(px, px + 3), std::vector<int>(colour, colour + 3)) << x;
  }
}

TEST(ImageToPng, CmykJpegBecomesRgbWithOrWithoutTheAdobeInversion) {
  const uint8_t red_ink[4] = {0, 255, 255, 0};
  const uint8_t half_black[4] = {0, 0, 0, 128};
  // Full magenta and yellow without cyan or black leave only red. A black of 128 takes 255 - 128 =
  // 127 from white in each channel. The slack of 2 allows for JPEG rounding.
  expect_uniform_rgb(converted(testing::cmyk_jpeg(red_ink, true), PNG_RGB), 255, 0, 0, 2);
  expect_uniform_rgb(converted(testing::cmyk_jpeg(red_ink, false), PNG_RGB), 255, 0, 0, 2);
  expect_uniform_rgb(converted(testing::cmyk_jpeg(half_black, true), PNG_RGB), 127, 127, 127, 2);
  expect_uniform_rgb(converted(fixture("cmyk-adobe.jpg"), PNG_RGB), 255, 0, 0, 2);
}

TEST(ImageToPng, SixteenBitSamplesBecomeTheirHighByte) {
  DecodedPicture out = converted(fixture("grey16.png"), PNG_RGB);
  ASSERT_EQ(out.width, 16);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t* px = &out.pixels[(y * 16 + x) * 3];
      // Runs from 0 to 15 * 16 + 7 = 247 and differs for each of the 128 pixels, so a shifted row
      // or column shows.
      int high = x * 16 + y;
      ASSERT_EQ(std::vector<int>(px, px + 3), (std::vector<int>{high, high, high}));
    }
  }
}

TEST(ImageToPng, AnimationsGiveTheirFirstFrame) {
  for (const char* name : {"animated.gif", "animated.webp"}) {
    SCOPED_TRACE(name);
    DecodedPicture out = converted(fixture(name), PNG_RGB);
    EXPECT_EQ(out.width, 24);
    EXPECT_EQ(out.height, 16);
    // The slack is 0, so even a faint blend with a later frame would fail.
    expect_uniform_rgb(out, 255, 0, 0, 0);
  }
}

TEST(ImageToPng, DecodesBackToExactlyTheConvertedPixels) {
  for (const char* name : {"photo.jpg", "photo-reencoded.webp", "rgba.webp"}) {
    SCOPED_TRACE(name);
    DecodedPicture source = decode_picture(fixture(name));
    DecodedPicture round_trip = decode_picture(image_to_png_bytes(fixture(name)));
    EXPECT_EQ(round_trip.layout, source.layout);
    EXPECT_EQ(round_trip.width, source.width);
    EXPECT_EQ(round_trip.height, source.height);
    // No slack even for lossy sources: their loss is already in the decoded pixels, and PNG adds
    // none of its own.
    EXPECT_TRUE(round_trip.pixels == source.pixels);
  }
}

// Every filtering the encoder may pick, on RGB and RGBA, with the edges where the
// predictors lack a left or upper neighbour.
TEST(EncodePng, EveryRowFilteringDecodesBackExactly) {
  constexpr int64_t WIDTH = 37, kHeight = 23;
  for (int channels : {3, 4}) {
    std::vector<uint8_t> pixels(WIDTH * kHeight * channels);
    uint32_t noise = 12345;
    for (size_t i = 0; i < pixels.size(); ++i) {
      // A fixed seed gives the same pixels on each run, and unsigned arithmetic wraps around by
      // definition.
      noise = noise * 1103515245 + 12345;
      // A gradient of 5 per column and 3 per row plus noise of 0 to 8, giving the predictors
      // something to work on. With 3 channels, i = 114 is pixel 38, at column 1 and row 1, so its
      // value is 5 + 3 plus noise. The largest possible sum is 180 + 66 + 8 = 254, which fits a
      // byte.
      pixels[i] = static_cast<uint8_t>(i / channels % WIDTH * 5 + i / channels / WIDTH * 3 +
                                       (noise >> 16) % 9);
    }
    for (PngFiltering filtering :
         {PngFiltering::kPerRow, PngFiltering::kUpEverywhere, PngFiltering::kAverageEverywhere}) {
      SCOPED_TRACE(::testing::Message()
                   << channels << " channels, filtering " << static_cast<int>(filtering));
      DecodedPicture out =
          decode_picture(encode_png(pixels.data(), WIDTH, kHeight, channels, filtering));
      EXPECT_EQ(out.layout, channels == 4 ? PixelLayout::kRgba : PixelLayout::kRgb);
      EXPECT_EQ(out.width, WIDTH);
      EXPECT_EQ(out.height, kHeight);
      // Passing both ends of each range makes a different length count as a mismatch too.
      EXPECT_TRUE(std::equal(out.pixels.begin(), out.pixels.end(), pixels.begin(), pixels.end()));
    }
  }
}

TEST(PictureOperations, GiveTheSameResultsWhenRunOnSeveralThreadsAtOnce) {
  const std::vector<std::string> names = {"photo.jpg", "photo-reencoded.webp", "grey-alpha.png",
                                          "palette-transparent.gif", "animated.webp"};
  std::vector<std::string> expected;
  for (const std::string& name : names) {
    // The reference results are made before any other thread starts. The hex form has a fixed 16
    // digits, so joining it to the PNG bytes stays unambiguous.
    expected.push_back(image_dhash_from_bytes(fixture(name)).hex() +
                       image_to_png_bytes(fixture(name)));
  }
  constexpr int THREADS = 4;
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own entry, without a lock.
  std::vector<std::vector<std::string>> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // `t` is copied because the loop goes on changing it; what is captured by reference lives
    // until the joins below.
    threads.emplace_back([&, t] {
      for (const std::string& name : names) {
        std::string bytes = fixture(name);
        results[t].push_back(image_dhash_from_bytes(bytes).hex() + image_to_png_bytes(bytes));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // EXPECT_TRUE on the comparison keeps a failure from printing whole PNG files.
  for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(results[t] == expected) << "thread " << t;
}

// ---------------------------------------------------------------------------------------
// Size probe and failures

TEST(GetImgSize, ReadsTheHeaderOfEveryFormat) {
  // Sizes are width first, then height: photo.jpg is 360 wide and 640 high.
  const std::pair<const char*, PictureSize> cases[] = {
      {"photo.jpg", {360, 640}},    {"photo-reencoded.webp", {360, 640}},
      {"grey-alpha.png", {40, 30}}, {"palette-transparent.gif", {20, 10}},
      {"animated.webp", {24, 16}},
  };
  for (const auto& [name, size] : cases) EXPECT_EQ(probe_picture(fixture(name)), size) << name;
}

TEST(PictureFailures, TruncatedJpegPassesTheProbeAndFailsTheDecoders) {
  std::string photo = fixture("photo.jpg");
  // Half the file still has the frame header with the size, which is all the probe needs, but not
  // all of the pixel data. With the end marker added the file even closes properly, so looking for
  // that marker is not enough to notice the loss.
  std::string cut = photo.substr(0, photo.size() / 2);
  // Cut plainly, or cut and closed with an end-of-image marker.
  for (const std::string& bytes : {cut, cut + "\xFF\xD9"}) {
    EXPECT_EQ(probe_picture(bytes), (PictureSize{360, 640}));
    EXPECT_THROW(image_dhash_from_bytes(bytes), PictureError);
    EXPECT_THROW(image_to_png_bytes(bytes), PictureError);
  }
}

TEST(PictureFailures, TruncatedPngWebpAndGifFailTheDecoders) {
  for (const char* name : {"photo-reencoded.webp", "grey-alpha.png", "palette-transparent.gif"}) {
    std::string bytes = fixture(name);
    std::string cut = bytes.substr(0, bytes.size() * 3 / 4);
    EXPECT_THROW(image_dhash_from_bytes(cut), PictureError) << name;
    EXPECT_THROW(image_to_png_bytes(cut), PictureError) << name;
  }
}

TEST(PictureFailures, BytesThatAreNoPictureFailEveryDecodingOperation) {
  using namespace std::string_literals;
  // Several cases open with a real format signature, so recognising the format must not be taken
  // for success. The s suffix keeps the full length of the RIFF text, which has NUL bytes in it.
  const std::string cases[] = {
      "",
      "<html><body>not a picture</body></html>",
      "\x89PNG\r\n\x1A\n garbage after the signature"s,
      "\xFF\xD8\xFF\xE0 garbage"s,
      "RIFF\x10\x00\x00\x00WEBPVP8 garbage"s,
      "GIF89a"s,
  };
  for (const std::string& bytes : cases) {
    EXPECT_THROW(probe_picture(bytes), PictureError) << bytes;
    EXPECT_THROW(image_dhash_from_bytes(bytes), PictureError) << bytes;
    EXPECT_THROW(image_to_png_bytes(bytes), PictureError) << bytes;
  }
}

TEST(PictureFailures, ZeroSizeIsRefusedByTheProbe) {
  // The chunks and their checksums are well formed, which leaves the zero width for the probe to
  // object to.
  EXPECT_THROW(probe_picture(testing::png_declaring(0, 10, 100)), PictureError);
}

// Replaces the 16-bit big-endian height and width of the first JPEG frame header.
std::string jpeg_declaring(std::string jpeg, uint16_t width, uint16_t height) {
  // After the two marker bytes come two of length and one of precision, which puts the height at
  // +5 and the width at +7. For 60000, or 0xEA60, the bytes written are EA and 60. A JPEG without
  // a baseline frame ends in the exception below.
  size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) throw std::runtime_error("no baseline frame header");
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width);
  return jpeg;
}

TEST(PictureFailures, DecompressionBombsAreRefusedBeforeDecoding) {
  using namespace std::string_literals;
  std::string png_bomb = testing::png_declaring(100000, 100000, 50 * 1024);
  // Makes sure the PNG carries a real load of data: about 51200 bytes are aimed at, and more than
  // 40960 are enough, since the packing ratio is only approximate.
  ASSERT_GT(png_bomb.size(), 40u * 1024);
  // A GIF whose logical screen is 65535 x 65535 with a global palette and nothing else.
  std::string gif_bomb = "GIF89a\xFF\xFF\xFF\xFF\x80\x00\x00"s + std::string(6, '\0') + ";";
  const std::string bombs[] = {
      png_bomb,
      jpeg_declaring(fixture("photo.jpg"), 60000, 60000),
      gif_bomb,
  };
  for (const std::string& bomb : bombs) {
    const std::function<void(std::string_view)> operations[] = {
        [](std::string_view bytes) { image_dhash_from_bytes(bytes); },
        [](std::string_view bytes) { image_to_png_bytes(bytes); },
    };
    for (const auto& operation : operations) {
      // EXPECT_THROW would not be enough, because these files are also broken in other ways, such
      // as a GIF without any image. Only the message shows that the size limit stopped them.
      try {
        operation(bomb);
        ADD_FAILURE() << "a bomb was decoded";
      } catch (const PictureError& error) {
        EXPECT_NE(std::string(error.what()).find("exceeds the limit"), std::string::npos)
            << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace marlowen
