// Picture operations of the capture path: which responses are picture candidates, the
// size probe, the aspect filter, the 64-bit difference-hash fingerprint, the distance
// between fingerprints and the conversion of any picture to PNG.
//
// Every function here is stateless and thread-safe: any number of calls may run at the
// same time on any threads. The decoding functions start again from the bytes each time.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace marlowen {

// A picture that cannot be read, decoded, converted or encoded. what() holds the
// decoder's or encoder's message, prefixed with the step that failed.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Least length in bytes of a response body worth handling; smaller bodies are icons,
// thumbnails and placeholders. A body of exactly MIN_BYTES passes.
inline constexpr std::size_t MIN_BYTES = 20480;
// Greatest Hamming distance at which two fingerprints count as the same picture: a
// rescaled or re-encoded copy lands within it, different pictures lie far beyond it.
inline constexpr int DUP_HAMMING_THRESH = 6;

// Lower-case markers whose presence anywhere in an address makes it a picture candidate.
// The first five belong to the chat service in use and are this deployment's values:
// the two domain labels of its image CDN, then the host prefixes of its first, second and
// third signed-image servers. (A label of the chat page's own site would make every
// script and style sheet a candidate, so none is used.) The four file extensions after
// them are fixed.
inline constexpr std::array<std::string_view, 9> IMAGE_URL_KEYWORDS = {
    "byteimg",
    "bytetos",
    "p3-flow-imagex-sign",
    "p9-flow-imagex-sign",
    "p26-flow-imagex-sign",
    ".png",
    ".jpg",
    ".jpeg",
    ".webp",
};

// Prefixes of a Content-Type value that announce a picture.
inline constexpr std::array<std::string_view, 1> IMAGE_CONTENT_TYPES = {"image/"};

// True when the lower-cased `url` contains one of IMAGE_URL_KEYWORDS as a plain
// substring. The address is not parsed. Never fails.
bool looks_like_image_url(std::string_view url);

// True when `content_type` begins with one of IMAGE_CONTENT_TYPES, compared case for case
// with nothing trimmed; false for the empty text. Never fails.
bool is_image_content_type(std::string_view content_type);

// (width, height) in pixels of a picture in memory.
using PictureSize = std::pair<int64_t, int64_t>;

// The size of the picture in `bytes`, from its header only (pixel data is not decoded, so
// a picture cut short after its header still gives its size). The format is recognised
// from its signature: PNG, JPEG, WebP, GIF. Both values are positive on success.
// Throws PictureError for an unknown format, a damaged header or a zero dimension.
PictureSize get_img_size_from_bytes(std::string_view bytes);

// The aspect filter. True when neither enable_916 nor enable_43 is set; otherwise true
// when w:h lies within `tol` (relative to the target ratio, bounds included) of 9:16
// (upright only when require_916_portrait is set, else upright or lying) or, with
// enable_43, of 4:3 lying or 3:4 upright. Computed in double precision. `width` and
// `height` must be positive (sizes from get_img_size_from_bytes); never fails for them.
bool aspect_ok_multi(int64_t width, int64_t height, bool enable_916, bool require_916_portrait,
                     bool enable_43, double tol);

// The 64-bit difference hash of the picture's first frame as 16 lower-case hex digits:
// luma grey, Lanczos (a=3) reduction to 9 x 8, one bit per horizontal neighbour pair
// (1 when the left is brighter), the top-left pair as the most significant bit.
// Throws PictureError when the picture cannot be decoded in full.
std::string image_dhash_from_bytes(std::string_view bytes);

// The number of bits, 0 to 64, in which the fingerprints `a` and `b` differ.
// Never fails for fingerprint texts; throws std::invalid_argument for other texts.
int hamming_hex(std::string_view a, std::string_view b);

// The picture's first frame as a complete PNG file: 8-bit RGBA when the picture is RGBA
// or grey with alpha, 8-bit RGB for every other kind (a palette never gives alpha), no
// interlace, filtered and compressed as encode_png does (files a little smaller than
// zlib's at level 9).
// Throws PictureError when the picture cannot be decoded, converted or encoded.
std::string image_to_png_bytes(std::string_view bytes);

}  // namespace marlowen
