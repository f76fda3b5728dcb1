// A PNG encoder for 8-bit RGB and RGBA pixels: row filtering chosen per picture and
// deflate through libdeflate. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marlowen {

// libdeflate level used for the pixel data. On 1080 x 1920 photographs (scripts/bench-capture),
// with the filtering choose_png_filtering picks, level 8 writes files 1 to 4 % smaller than
// Pillow's (zlib at level 9, rows filtered one by one) in about a fifth of zlib's time;
// levels 9 and 10 gain about 0.5 and 5 % for 1.5 and 2.5 times the time.
inline constexpr int PNG_DEFLATE_LEVEL = 8;

// How the rows of a picture are filtered before deflate.
enum class PngFiltering {
  kPerRow,             // each row by the filter whose output has the least sum of absolute
                       // values (bytes read as signed), as zlib's users usually do
  kUpEverywhere,       // every row by "up"
  kAverageEverywhere,  // every row by "average"
};

// The filtering whose output, on a sample of the picture's rows, deflates smallest. The
// per-row choice is often not the best for a strong deflate on photographs: there "up"
// on every row, sometimes "average", compresses a few per cent smaller. Costs about a
// tenth of encode_png's time. Throws PictureError when memory runs out.
PngFiltering choose_png_filtering(const uint8_t* pixels, int64_t width, int64_t height,
                                  int channels);

// The filtered scanlines of a `width` x `height` picture with `channels` 8-bit samples
// per pixel (3 or 4), rows top to bottom without padding, each row preceded by its
// filter type.
std::vector<uint8_t> filter_png_rows(const uint8_t* pixels, int64_t width, int64_t height,
                                     int channels, PngFiltering filtering);

// A complete PNG file (8-bit RGB for 3 channels, RGBA for 4, no interlace) of the pixels,
// filtered as `filtering` says, by default as choose_png_filtering picks. Throws
// PictureError when compression fails.
std::string encode_png(const uint8_t* pixels, int64_t width, int64_t height, int channels,
                       PngFiltering filtering);
std::string encode_png(const uint8_t* pixels, int64_t width, int64_t height, int channels);

}  // namespace marlowen
