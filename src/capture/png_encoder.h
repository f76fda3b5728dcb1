// A PNG encoder for 8-bit RGB and RGBA pixels: per-row adaptive filtering and deflate
// through libdeflate. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marlowen {

// libdeflate level used for the pixel data. On 1080 x 1920 photographs (scripts/bench-capture)
// level 10 writes files about 4 % smaller than zlib's level 9 (as Pillow sets it up) in
// under half its time; level 9 is about a third faster again but its files come out
// about 0.7 % larger than zlib's, and levels 11 and 12 gain under 1 % for much more time.
inline constexpr int PNG_DEFLATE_LEVEL = 10;

// The filtered scanlines of a `width` x `height` picture with `channels` 8-bit samples
// per pixel (3 or 4): each row is preceded by its filter type, chosen per row as the
// filter whose output has the least sum of absolute values (bytes read as signed).
std::vector<uint8_t> filter_png_rows(const uint8_t* pixels, int64_t width, int64_t height,
                                     int channels);

// A complete PNG file (8-bit RGB for 3 channels, RGBA for 4, no interlace) of the pixels,
// rows top to bottom without padding. Throws PictureError when compression fails.
std::string encode_png(const uint8_t* pixels, int64_t width, int64_t height, int channels);

}  // namespace marlowen
