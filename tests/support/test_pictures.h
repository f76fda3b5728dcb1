// Pictures made on the spot for tests: PNG files whose 9 x 8 reduction, and so whose
// fingerprint, is chosen bit by bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marlowen::testing {

// An RGB PNG of `width` x `height` stored without compression, so its size is about
// width * height * 3 bytes. Each of its 8 horizontal bands is a zigzag across 9 columns
// whose steps fall where `bits` (most significant bit first, row by row) has a 1, so the
// picture's fingerprint is `bits`. With `pad_to` > 0, an ancillary chunk makes the file
// exactly that long (it must be larger than the file without it, by 12 bytes or more).
// With `noise` > 0, every pixel moves by up to that many levels, deterministically, as
// the grain of a photograph does (the file then stays large once compressed).
std::string make_png(int width, int height, uint64_t bits, size_t pad_to = 0, int noise = 0);

// `bits` with its `count` lowest bits flipped.
inline uint64_t flip_low_bits(uint64_t bits, int count) {
  return bits ^ (count >= 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1));
}

}  // namespace marlowen::testing
