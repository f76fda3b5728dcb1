// A size in bytes as people read it.
#pragma once

#include <cstdint>
#include <string>

namespace marlowen {

// `bytes` in the largest unit that keeps it at 1 or more, with one decimal ("12.3 KB",
// "567.8 MB") and two from 1024 MB on ("1.23 GB"); below 1 KB in bytes ("512 B").
std::string byte_size_text(int64_t bytes);

}  // namespace marlowen
