// Picture operations of the capture path: the aspect filter, the 64-bit difference-hash
// fingerprint and the conversion of any picture to PNG; the size probe (probe_picture) is
// in decoded_picture.h.
//
// Every function here is stateless and thread-safe: any number of calls may run at the
// same time on any threads. The decoding functions start again from the bytes each time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/decoded_picture.h"
#include "capture/fingerprint.h"
#include "capture/picture_error.h"
#include "capture/thumbnail.h"

namespace marlowen {

// The aspect filter. True when neither enable_916 nor enable_43 is set; otherwise true
// when w:h lies within `tol` (relative to the target ratio, bounds included) of 9:16
// (upright only when require_916_portrait is set, else upright or lying) or, with
// enable_43, of 4:3 lying or 3:4 upright. Computed in double precision. `width` and
// `height` must be positive (sizes from probe_picture); never fails for them.
bool aspect_ok_multi(int64_t width, int64_t height, bool enable_916, bool require_916_portrait,
                     bool enable_43, double tol);

// The 64-bit difference hash of the picture's first frame:
// luma grey, Lanczos (a=3) reduction to 9 x 8, one bit per horizontal neighbour pair
// (1 when the left is brighter), the top-left pair as the most significant bit.
// Throws PictureError when the picture cannot be decoded in full.
Fingerprint image_dhash_from_bytes(std::string_view bytes);

// The fingerprint of an already decoded picture, as image_dhash_from_bytes gives it.
Fingerprint fingerprint_of(const DecodedPicture& picture);

// The picture's first frame as a complete PNG file: 8-bit RGBA when the picture is RGBA
// or grey with alpha, 8-bit RGB for every other kind (a palette never gives alpha), no
// interlace, filtered and compressed as encode_png does (files a little smaller than
// zlib's at level 9).
// Throws PictureError when the picture cannot be decoded, converted or encoded.
std::string image_to_png_bytes(std::string_view bytes);

// An already decoded picture as image_to_png_bytes converts it.
// Throws PictureError when the picture cannot be encoded.
std::string png_of(DecodedPicture picture);

// What the capture path needs of one picture, from a single decode: its pixels (for a
// later PNG conversion), its fingerprint and its thumbnail.
struct PictureAnalysis {
  DecodedPicture picture;
  Fingerprint fingerprint;
  Thumbnail thumbnail;
};

// Decodes the picture in `bytes` once and describes it.
// Throws PictureError when the picture cannot be decoded in full.
PictureAnalysis analyse_picture(std::string_view bytes);

}  // namespace marlowen
