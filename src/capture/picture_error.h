// The failure and the size type shared by every picture operation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

namespace marlowen {

// A picture that cannot be read, decoded, converted or encoded. what() holds the
// decoder's or encoder's message, prefixed with the step that failed.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (width, height) in pixels of a picture in memory.
using PictureSize = std::pair<int64_t, int64_t>;

}  // namespace marlowen
