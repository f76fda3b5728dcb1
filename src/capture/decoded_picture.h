// Decoding of the picture formats the capture path accepts into plain 8-bit pixels.
// Stateless and thread-safe; every function starts again from the bytes it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/picture_error.h"

namespace marlowen {

// Largest picture, in pixels, that is decoded. Larger ones are refused after the header
// is read and before any pixel buffer exists, so a small file that declares a huge grid
// (a decompression bomb) fails fast; this is the limit at which Pillow refuses one, and
// far above any picture the chat service delivers (about 179 million pixels, 0.7 GB RGBA).
inline constexpr int64_t MAX_PICTURE_PIXELS = 178956970;

// Channel layout of decoded pixels, 8 bits per sample, rows top to bottom without padding.
// Palette pictures are delivered already looked up, as kRgb.
enum class PixelLayout { kGrey, kGreyAlpha, kRgb, kRgba };

// Number of 8-bit samples per pixel of `layout`.
int channels_of(PixelLayout layout);

// Allocates like std::allocator but leaves new bytes uninitialised: a decoder writes every
// byte, and a picture that fails early (data cut short after a header that declares a large
// grid) then costs no more than the rows it really had.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  // The names the standard allocator interface asks for.
  template <typename U>
  struct rebind {                             // NOLINT(readability-identifier-naming)
    using other = UninitialisedAllocator<U>;  // NOLINT(readability-identifier-naming)
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Samples of decoded pixels.
using PixelBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// One decoded frame. Owns its pixels.
struct DecodedPicture {
  int64_t width = 0;
  int64_t height = 0;
  PixelLayout layout = PixelLayout::kRgb;
  PixelBytes pixels;  // width * height * channels_of(layout) samples
};

// The size of the picture in `bytes`, from its header only (pixel data is not decoded, so
// a picture cut short after its header still gives its size). The format is recognised
// from its signature: PNG, JPEG, WebP, GIF. Both values are positive on success.
// Throws PictureError for an unknown format, a damaged header, a zero dimension or more
// than MAX_PICTURE_PIXELS pixels.
PictureSize probe_picture(std::string_view bytes);

// The first frame of the picture in `bytes`, decoded in full. Throws PictureError for an
// unknown format, damaged or truncated data, or more than MAX_PICTURE_PIXELS pixels.
DecodedPicture decode_picture(std::string_view bytes);

// Throws PictureError naming `format` when a width x height grid is empty or larger than
// MAX_PICTURE_PIXELS. Called by every decoder before it allocates pixels.
void check_picture_size(const char* format, int64_t width, int64_t height);

// The format decoders behind probe_picture and decode_picture. Each expects data that
// begins with its format's signature and throws PictureError with the library's message.
PictureSize probe_jpeg(std::string_view bytes);
DecodedPicture decode_jpeg(std::string_view bytes);
PictureSize probe_png(std::string_view bytes);
DecodedPicture decode_png(std::string_view bytes);
PictureSize probe_webp(std::string_view bytes);
DecodedPicture decode_webp(std::string_view bytes);
PictureSize probe_gif(std::string_view bytes);
DecodedPicture decode_gif(std::string_view bytes);

}  // namespace marlowen
