// Pictures for the capture tests: the committed fixture files and pictures made in memory
// with the format libraries directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marlowen::testing {

// The bytes of tests/fixtures/pictures/`name`.
std::string fixture(const std::string& name);

// An 8-bit grey PNG of `width` x `height` with the given samples, row by row.
std::string grey_png(int width, int height, const std::vector<uint8_t>& samples);

// A 16 x 16 JPEG filled with one CMYK ink mix, stored inverted with an Adobe marker as
// Photoshop writes it, or plain without the marker.
std::string cmyk_jpeg(const uint8_t cmyk[4], bool adobe);

// A PNG header that declares a `width` x `height` RGB picture, followed by about
// `filler_bytes` of compressed zeros as its pixel data.
std::string png_declaring(uint32_t width, uint32_t height, size_t filler_bytes);

}  // namespace marlowen::testing
