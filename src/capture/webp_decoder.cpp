// WebP through libwebp; animated files through its demux library (first frame).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "capture/decoded_picture.h"

namespace marlowen {
namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
  }
  return "unknown error";
}

const uint8_t* data_of(std::string_view bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

// Reads only the header. The dimensions go through check_picture_size here, before decode_webp
// sizes its pixel buffer from them.
WebPBitstreamFeatures read_features(std::string_view bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(data_of(bytes), bytes.size(), &features);
  if (status != VP8_STATUS_OK)
    throw PictureError(std::string("WebP header: ") + status_text(status));
  check_picture_size("WebP", features.width, features.height);
  return features;
}

// Decodes straight into picture.pixels, so the caller must have set the size and layout and
// resized the pixels already.
void decode_still(std::string_view bytes, DecodedPicture& picture) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config))
    throw PictureError("WebP decoding: library version mismatch");
  config.output.colorspace = picture.layout == PixelLayout::kRgba ? MODE_RGBA : MODE_RGB;
  // Makes libwebp write into the buffer given below instead of allocating its own; the stride and
  // size tell it the bounds.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = picture.pixels.data();
  // Bytes from one row to the next, without padding: 1080 RGB pixels make 3240.
  config.output.u.RGBA.stride = static_cast<int>(picture.width * channels_of(picture.layout));
  config.output.u.RGBA.size = picture.pixels.size();
  VP8StatusCode status = WebPDecode(data_of(bytes), bytes.size(), &config);
  // Called before the status is checked, so that it also runs when decoding failed. The external
  // pixels are left alone and stay owned by the picture.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    throw PictureError(std::string("WebP decoding: ") + status_text(status));
  }
}

// Lets the unique_ptr release the decoder on every way out of decode_first_frame, including the
// throws.
struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Composes the first frame of an animation on its canvas, as RGBA.
void decode_first_frame(std::string_view bytes, DecodedPicture& picture) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    throw PictureError("WebP animation: library version mismatch");
  }
  // The animation decoder offers only four-byte pixel formats, so an RGB picture has its alpha
  // dropped after decoding.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Only a view of the input: `bytes` must stay alive as long as the decoder.
  WebPData data{data_of(bytes), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) throw PictureError("WebP animation: cannot parse the container");
  WebPAnimInfo info;
  // The copies below are sized from the picture but read from the canvas, so the two must agree
  // before anything is copied.
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != picture.width ||
      info.canvas_height != picture.height) {
    throw PictureError("WebP animation: inconsistent canvas");
  }
  // The canvas belongs to the decoder and goes away with it, hence the copy into the picture
  // before returning.
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
    throw PictureError("WebP animation: cannot decode the first frame");
  }
  size_t pixel_count = static_cast<size_t>(picture.width * picture.height);
  if (picture.layout == PixelLayout::kRgba) {
    std::memcpy(picture.pixels.data(), canvas, pixel_count * 4);
    return;
  }
  // Takes the first three of every four bytes: pixel 2 moves from canvas bytes 8 to 10 to picture
  // bytes 6 to 8.
  for (size_t i = 0; i < pixel_count; ++i) std::memcpy(&picture.pixels[i * 3], &canvas[i * 4], 3);
}

}  // namespace

PictureSize probe_webp(std::string_view bytes) {
  WebPBitstreamFeatures features = read_features(bytes);
  return {features.width, features.height};
}

DecodedPicture decode_webp(std::string_view bytes) {
  WebPBitstreamFeatures features = read_features(bytes);
  DecodedPicture picture;
  picture.width = features.width;
  picture.height = features.height;
  picture.layout = features.has_alpha ? PixelLayout::kRgba : PixelLayout::kRgb;
  // Neither decoding function resizes the pixels, so the buffer must have its final size for the
  // chosen layout before either is called.
  picture.pixels.resize(
      static_cast<size_t>(picture.width * picture.height * channels_of(picture.layout)));
  if (features.has_animation) {
    decode_first_frame(bytes, picture);
  } else {
    decode_still(bytes, picture);
  }
  return picture;
}

}  // namespace marlowen
