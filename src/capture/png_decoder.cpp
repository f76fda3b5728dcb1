// PNG through libpng. libpng reports errors by longjmp: every function that calls setjmp
// below holds only trivially destructible locals, and the library state lives in a
// PngReader owned by the C++ caller, outside the jumped-over frames.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "capture/decoded_picture.h"

namespace marlowen {
namespace {

// Not copyable: libpng keeps a raw pointer to this object, and a second destructor would free the
// same structs again.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  // The initial text is what fail reports when png_create_read_struct returns null without
  // on_png_error having stored a message.
  char message[256] = "out of memory";

  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  PngReader(std::string_view bytes)
      : data(reinterpret_cast<const unsigned char*>(bytes.data())), size(bytes.size()) {}
  // info is still null when read_info failed before creating it; a null png makes the call do
  // nothing.
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

PngReader* reader_of(png_structp png) {
  return static_cast<PngReader*>(png_get_error_ptr(png));
}

// Stores the message in the reader before jumping, since the jump abandons the frames in between;
// text beyond 255 characters is cut. The jump lands in the latest setjmp, whose function must
// still be running.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  PngReader* reader = reader_of(png);
  std::snprintf(reader->message, sizeof reader->message, "%s", message);
  png_longjmp(png, 1);
}

// Passed explicitly because libpng's default handler prints warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

void read_from_memory(png_structp png, png_bytep out, size_t length) {
  PngReader* reader = reader_of(png);
  // libpng expects exactly length bytes and has no short count, so a shortfall must leave through
  // png_error, which does not return. Comparing with the remainder avoids overflow in position +
  // length.
  if (reader->size - reader->position < length) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->data + reader->position, length);
  reader->position += length;
}

// Reads the chunks up to the pixel data. Returns false on a library error.
bool read_info(PngReader* reader) {
  reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader, on_png_error, on_png_warning);
  if (reader->png == nullptr) return false;
  // The jump buffer lives inside the png struct, so it can be set only once that exists.
  if (setjmp(png_jmpbuf(reader->png))) return false;
  reader->info = png_create_info_struct(reader->png);
  if (reader->info == nullptr) png_error(reader->png, "out of memory");
  // The I/O pointer stays null because read_from_memory finds the reader through the error
  // pointer.
  png_set_read_fn(reader->png, nullptr, read_from_memory);
  png_read_info(reader->png, reader->info);
  return true;
}

// Sets the transforms to 8-bit samples, one per byte, palette indices left as they are,
// transparency entries never turned into alpha. Returns false on a library error.
bool set_transforms(PngReader* reader) {
  // Set anew in each function: the buffer from read_info is invalid once that function has
  // returned.
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_structp png = reader->png;
  int bit_depth = png_get_bit_depth(png, reader->info);
  int color_type = png_get_color_type(png, reader->info);
  if (bit_depth == 16) png_set_strip_16(png);
  // Packing only spreads indices to one byte each, keeping their values, whereas the grey
  // expansion below also scales: a 2-bit grey of 2 becomes 170.
  if (bit_depth < 8 && color_type == PNG_COLOR_TYPE_PALETTE) png_set_packing(png);
  if (bit_depth < 8 && color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
  // Lets png_read_image merge the passes of an interlaced file into whole rows; it has to precede
  // png_read_update_info.
  png_set_interlace_handling(png);
  // Brings the row length and channel count in info up to date with the transforms; decode_png
  // sizes its buffer from them.
  png_read_update_info(png, reader->info);
  return true;
}

// rows needs one pointer per picture row, each with room for a full transformed row. The caller
// owns the vector so that a jump skips no destructor.
bool read_rows(PngReader* reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_read_image(reader->png, rows);
  return true;
}

[[noreturn]] void fail(const PngReader& reader, const char* step) {
  throw PictureError(std::string("PNG ") + step + ": " + reader.message);
}

PixelLayout layout_of(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return PixelLayout::kGrey;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return PixelLayout::kGreyAlpha;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return PixelLayout::kRgba;
    // Palette pictures do not reach this switch, as decode_png handles them first.
    default:
      return PixelLayout::kRgb;
  }
}

// Replaces palette indices by their colours; an index past the palette gives black.
PixelBytes look_up_palette(const PngReader& reader, const PixelBytes& indices) {
  // Points into memory owned by libpng, so it is not freed here. Without a palette the size stays
  // 0 and every pixel stays black.
  png_colorp palette = nullptr;
  int palette_size = 0;
  png_get_PLTE(reader.png, reader.info, &palette, &palette_size);
  PixelBytes rgb(indices.size() * 3, 0);
  for (size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= palette_size) continue;
    const png_color& colour = palette[indices[i]];
    rgb[i * 3] = colour.red;
    rgb[i * 3 + 1] = colour.green;
    rgb[i * 3 + 2] = colour.blue;
  }
  return rgb;
}

}  // namespace

PictureSize probe_png(std::string_view bytes) {
  PngReader reader(bytes);
  if (!read_info(&reader)) fail(reader, "header");
  int64_t width = png_get_image_width(reader.png, reader.info);
  int64_t height = png_get_image_height(reader.png, reader.info);
  check_picture_size("PNG", width, height);
  return {width, height};
}

DecodedPicture decode_png(std::string_view bytes) {
  PngReader reader(bytes);
  if (!read_info(&reader)) fail(reader, "header");
  DecodedPicture picture;
  picture.width = png_get_image_width(reader.png, reader.info);
  picture.height = png_get_image_height(reader.png, reader.info);
  check_picture_size("PNG", picture.width, picture.height);
  if (!set_transforms(&reader)) fail(reader, "decoding");

  int color_type = png_get_color_type(reader.png, reader.info);
  size_t row_bytes = png_get_rowbytes(reader.png, reader.info);
  int samples = png_get_channels(reader.png, reader.info);
  // Confirms one byte per sample before the rows are laid out: a 1-bit palette picture 10 wide
  // takes 2 bytes per row in the file but must give 10 here.
  if (row_bytes != static_cast<size_t>(picture.width * samples)) {
    throw PictureError("PNG decoding: unexpected row length");
  }
  PixelBytes samples_read(row_bytes * picture.height);
  std::vector<png_bytep> rows(picture.height);
  // The pointers stay valid because samples_read is not resized before read_rows fills it.
  for (int64_t y = 0; y < picture.height; ++y) rows[y] = &samples_read[y * row_bytes];
  if (!read_rows(&reader, rows.data())) fail(reader, "decoding");

  // The transforms keep the palette type, so samples_read holds one index per pixel here.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    picture.pixels = look_up_palette(reader, samples_read);
    picture.layout = PixelLayout::kRgb;
  } else {
    picture.pixels = std::move(samples_read);
    picture.layout = layout_of(color_type);
  }
  return picture;
}

}  // namespace marlowen
