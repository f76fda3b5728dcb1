#include "support/test_pictures.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

namespace marlowen::testing {
namespace {

// Brightness change between neighbouring columns: large enough to survive resampling
// and rounding, small enough that 8 steps stay within 0..255.
constexpr int STEP = 14;

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The 9 column values of band `row`: a step down where the bit is 1, up where it is 0.
std::array<double, 9> band_profile(uint64_t bits, int row) {
  std::array<double, 9> values{};
  values[0] = 128;
  for (int x = 0; x < 8; ++x) {
    const bool falls = (bits >> (63 - (row * 8 + x))) & 1;
    values[x + 1] = values[x] + (falls ? -STEP : STEP);
  }
  return values;
}

// Grey value at pixel column `px` of a picture `width` wide: linear between the centres
// of the 9 columns, flat beyond the outer centres.
uint8_t sample(const std::array<double, 9>& profile, int px, int width) {
  const double pos = (px + 0.5) * 9.0 / width - 0.5;
  const double clamped = std::clamp(pos, 0.0, 8.0);
  const int left = std::min(static_cast<int>(clamped), 7);
  const double frac = clamped - left;
  return static_cast<uint8_t>(profile[left] * (1 - frac) + profile[left + 1] * frac + 0.5);
}

}  // namespace

std::string make_png(int width, int height, uint64_t bits, size_t pad_to, int noise) {
  uint32_t grain = static_cast<uint32_t>(bits);  // a fixed seed per picture
  auto next_grain = [&] {
    grain = grain * 1664525u + 1013904223u;
    return noise > 0 ? static_cast<int>((grain >> 24) % (2 * noise + 1)) - noise : 0;
  };
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
  for (int y = 0; y < height; ++y) {
    const int band = std::min(7, y * 8 / height);
    const auto profile = band_profile(bits, band);
    raw.push_back(0);  // filter: none
    for (int x = 0; x < width; ++x) {
      const int value = sample(profile, x, width);
      for (int channel = 0; channel < 3; ++channel) {
        raw.push_back(static_cast<char>(std::clamp(value + next_grain(), 0, 255)));
      }
    }
  }
  std::vector<Bytef> deflated(compressBound(raw.size()));
  uLongf deflated_size = deflated.size();
  if (compress2(deflated.data(), &deflated_size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 0) != Z_OK) {
    throw std::runtime_error("zlib failed");
  }
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", std::string(reinterpret_cast<char*>(deflated.data()), deflated_size));
  constexpr size_t CHUNK_OVERHEAD = 12;
  constexpr size_t END_CHUNK = 12;
  if (pad_to > 0) {
    if (pad_to < png.size() + END_CHUNK + CHUNK_OVERHEAD)
      throw std::runtime_error("pad_to too small");
    put_chunk(png, "teXt", std::string(pad_to - png.size() - END_CHUNK - CHUNK_OVERHEAD, 'p'));
  }
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace marlowen::testing
