// The failure and the size type shared by every picture operation.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace marlowen {

// A picture that cannot be read, decoded, converted or encoded. what() holds the
// decoder's or encoder's message, prefixed with the step that failed.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The size in pixels of a picture in memory.
struct PictureSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

}  // namespace marlowen
