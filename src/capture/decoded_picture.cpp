/*
 * Recognises a picture by its leading bytes and passes all of them to that format's decoder.
 * Probing and decoding each identify the format afresh, so neither needs the other to run first.
 * The size check works on bare dimensions, so a decoder can call it as soon as it has read a
 * header.
 */
#include "capture/decoded_picture.h"

#include <cstring>

namespace marlowen {
namespace {

enum class Format { kJpeg, kPng, kWebp, kGif };

bool starts_with_bytes(std::string_view bytes, std::string_view signature, size_t at = 0) {
  return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

Format format_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return Format::kJpeg;
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1A\n"sv)) return Format::kPng;
  // RIFF is a container that other formats share; bytes 4 to 7 hold a length, so the form type is
  // at 8.
  if (starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8)) {
    return Format::kWebp;
  }
  if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) {
    return Format::kGif;
  }
  throw PictureError("cannot identify picture: unknown format");
}

}  // namespace

int channels_of(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::kGrey:
      return 1;
    case PixelLayout::kGreyAlpha:
      return 2;
    case PixelLayout::kRgb:
      return 3;
    case PixelLayout::kRgba:
      return 4;
  }
  return 0;
}

void check_picture_size(const char* format, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) {
    throw PictureError(std::string(format) + ": picture has a zero dimension");
  }
  // Dividing avoids the overflow that width * height could cause, and needs the zero check above.
  // For height 10000 the quotient is 17895: that width passes, 17896 is refused.
  if (width > MAX_PICTURE_PIXELS / height) {
    throw PictureError(std::string(format) + ": picture of " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels exceeds the limit of " +
                       std::to_string(MAX_PICTURE_PIXELS) + " pixels");
  }
}

PictureSize probe_picture(std::string_view bytes) {
  switch (format_of(bytes)) {
    case Format::kJpeg:
      return probe_jpeg(bytes);
    case Format::kPng:
      return probe_png(bytes);
    case Format::kWebp:
      return probe_webp(bytes);
    case Format::kGif:
      return probe_gif(bytes);
  }
  // Unknown signatures have already thrown in format_of; this covers only a value outside the
  // enumerators.
  throw PictureError("cannot identify picture");
}

DecodedPicture decode_picture(std::string_view bytes) {
  switch (format_of(bytes)) {
    case Format::kJpeg:
      return decode_jpeg(bytes);
    case Format::kPng:
      return decode_png(bytes);
    case Format::kWebp:
      return decode_webp(bytes);
    case Format::kGif:
      return decode_gif(bytes);
  }
  throw PictureError("cannot identify picture");
}

}  // namespace marlowen
