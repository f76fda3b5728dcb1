/*
 * Makes the picture bytes that the capture tests feed to the decoders. They are read from disk,
 * written into memory by libpng or libjpeg, or, for png_declaring, put together chunk by chunk so
 * that the header can declare a size its pixel data does not match. The two append helpers serve
 * that last way, write_to_string the libpng one.
 */
#include "capture/picture_fixtures.h"

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marlowen::testing {
namespace {

void append_u32(std::string& out, uint32_t value) {
  // Most significant byte first, as PNG stores its numbers: 0x01020304 is appended as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append_chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum below covers type and data, so the empty
  // IEND has length 0 and still a CRC over its four type bytes.
  append_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  append_u32(out, static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

void write_to_string(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

}  // namespace

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PICTURE_FIXTURES_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string grey_png(int width, int height, const std::vector<uint8_t>& samples) {
  // Test-only writer: errors abort the test program through libpng's default handler.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, write_to_string, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Row y starts at sample y * width, so `samples` must hold width * height values.
  for (int y = 0; y < height; ++y) png_write_row(png, &samples[static_cast<size_t>(y) * width]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string cmyk_jpeg(const uint8_t cmyk[4], bool adobe) {
  constexpr int SIDE = 16;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);  // errors exit the test program
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = SIDE;
  info.image_height = SIDE;
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, JCS_CMYK);
  jpeg_set_quality(&info, 100, TRUE);
  // This has to follow jpeg_set_colorspace, which turns the Adobe marker on for CMYK, and precede
  // jpeg_start_compress, after which the setting comes too late.
  info.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&info, TRUE);
  uint8_t row[SIDE * 4];
  for (int x = 0; x < SIDE; ++x) {
    for (int c = 0; c < 4; ++c) row[x * 4 + c] = adobe ? 255 - cmyk[c] : cmyk[c];
  }
  for (int y = 0; y < SIDE; ++y) {
    JSAMPROW pointer = row;
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest allocated the buffer and jpeg_destroy_compress leaves it alone, so it is copied
  // here and then freed by hand.
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string png_declaring(uint32_t width, uint32_t height, size_t filler_bytes) {
  std::string out("\x89PNG\r\n\x1A\n", 8);
  std::string header;
  append_u32(header, width);
  append_u32(header, height);
  // The explicit length 5 keeps the NUL bytes, at which a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  append_chunk(out, "IHDR", header);
  // Deflate packs zeros about 1000 to 1, so this fills about `filler_bytes`.
  std::string zeros(filler_bytes * 1000, '\0');
  std::string compressed(compressBound(zeros.size()), '\0');
  // Goes in as the room available and comes back as the bytes written, to which the string is then
  // cut.
  uLongf length = compressed.size();
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
            reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9);
  compressed.resize(length);
  append_chunk(out, "IDAT", compressed);
  append_chunk(out, "IEND", "");
  return out;
}

}  // namespace marlowen::testing
