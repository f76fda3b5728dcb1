// JPEG through libjpeg-turbo. libjpeg reports errors by longjmp: every function that
// calls setjmp below holds only trivially destructible locals, and the library state
// lives in a JpegReader owned by the C++ caller, outside the jumped-over frames.
#include <csetjmp>
#include <cstdio>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "capture/decoded_picture.h"

namespace marlowen {
namespace {

// Scans beyond which a progressive JPEG is refused. Real encoders write about ten; a file
// with thousands of tiny scans makes decoding take quadratic time.
constexpr int MAX_JPEG_SCANS = 1000;

struct JpegReader {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];

  JpegReader() {
    std::memset(&info, 0, sizeof info);
    std::memset(&progress, 0, sizeof progress);
    message[0] = '\0';
  }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

JpegReader* reader_of(j_common_ptr cinfo) {
  return static_cast<JpegReader*>(cinfo->client_data);
}

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  JpegReader* reader = reader_of(cinfo);
  (*cinfo->err->format_message)(cinfo, reader->message);
  std::longjmp(reader->jump, 1);
}

// Warnings pass, except a premature end of data, of the file or of a scan's data segment:
// libjpeg would fill the missing part of the picture with grey, and a picture cut short
// must fail instead.
void on_jpeg_message(j_common_ptr cinfo, int msg_level) {
  int code = cinfo->err->msg_code;
  if (msg_level < 0 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) on_jpeg_error(cinfo);
}

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > MAX_JPEG_SCANS) {
    JpegReader* reader = reader_of(cinfo);
    std::snprintf(reader->message, sizeof reader->message, "more than %d scans", MAX_JPEG_SCANS);
    std::longjmp(reader->jump, 1);
  }
}

bool read_header(JpegReader* reader, const unsigned char* data, size_t size) {
  if (setjmp(reader->jump)) return false;
  reader->info.err = jpeg_std_error(&reader->errors);
  reader->errors.error_exit = on_jpeg_error;
  reader->errors.emit_message = on_jpeg_message;
  reader->info.client_data = reader;  // kept by jpeg_create_decompress
  jpeg_create_decompress(&reader->info);
  reader->progress.progress_monitor = on_jpeg_progress;
  reader->info.progress = &reader->progress;
  jpeg_mem_src(&reader->info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&reader->info, TRUE);
  return true;
}

bool start_decompress(JpegReader* reader, J_COLOR_SPACE out_color_space) {
  if (setjmp(reader->jump)) return false;
  reader->info.out_color_space = out_color_space;
  jpeg_start_decompress(&reader->info);
  return true;
}

bool read_rows(JpegReader* reader, unsigned char* pixels, size_t row_bytes) {
  if (setjmp(reader->jump)) return false;
  while (reader->info.output_scanline < reader->info.output_height) {
    JSAMPROW row = pixels + reader->info.output_scanline * row_bytes;
    jpeg_read_scanlines(&reader->info, &row, 1);
  }
  return true;
}

[[noreturn]] void fail(const JpegReader& reader, const char* step) {
  throw PictureError(std::string("JPEG ") + step + ": " + reader.message);
}

const unsigned char* data_of(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Pillow's CMYK to RGB: each channel is (255 - K) less its share of ink, rounded.
uint8_t ink_to_light(unsigned ink, unsigned black) {
  unsigned light = 255 - black;
  unsigned product = ink * light + 128;
  return static_cast<uint8_t>(light - (((product >> 8) + product) >> 8));
}

// Converts CMYK samples in place to RGB. Adobe writes every channel inverted.
void cmyk_to_rgb(PixelBytes& pixels, bool inverted) {
  size_t count = pixels.size() / 4;
  uint8_t flip = inverted ? 255 : 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &pixels[i * 4];
    unsigned black = in[3] ^ flip;
    uint8_t rgb[3];
    for (int c = 0; c < 3; ++c) rgb[c] = ink_to_light(in[c] ^ flip, black);
    std::memcpy(&pixels[i * 3], rgb, 3);
  }
  pixels.resize(count * 3);
}

}  // namespace

PictureSize probe_jpeg(std::string_view bytes) {
  JpegReader reader;
  if (!read_header(&reader, data_of(bytes), bytes.size())) fail(reader, "header");
  check_picture_size("JPEG", reader.info.image_width, reader.info.image_height);
  return {reader.info.image_width, reader.info.image_height};
}

DecodedPicture decode_jpeg(std::string_view bytes) {
  JpegReader reader;
  if (!read_header(&reader, data_of(bytes), bytes.size())) fail(reader, "header");
  DecodedPicture picture;
  picture.width = reader.info.image_width;
  picture.height = reader.info.image_height;
  check_picture_size("JPEG", picture.width, picture.height);

  J_COLOR_SPACE source = reader.info.jpeg_color_space;
  bool cmyk = source == JCS_CMYK || source == JCS_YCCK;
  J_COLOR_SPACE out = source == JCS_GRAYSCALE ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  if (!start_decompress(&reader, out)) fail(reader, "decoding");

  int components = reader.info.output_components;
  picture.pixels.resize(static_cast<size_t>(picture.width * picture.height * components));
  if (!read_rows(&reader, picture.pixels.data(), static_cast<size_t>(picture.width * components))) {
    fail(reader, "decoding");
  }
  if (cmyk) {
    cmyk_to_rgb(picture.pixels, reader.info.saw_Adobe_marker);
    picture.layout = PixelLayout::kRgb;
  } else {
    picture.layout = out == JCS_GRAYSCALE ? PixelLayout::kGrey : PixelLayout::kRgb;
  }
  return picture;
}

}  // namespace marlowen
