// libFuzzer target over the picture operations that decode untrusted bytes: the size
// probe, the fingerprint and the PNG conversion. A PictureError is an expected outcome;
// anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    marlowen::probe_picture(bytes);
  } catch (const marlowen::PictureError&) {
  }
  try {
    marlowen::image_dhash_from_bytes(bytes);
  } catch (const marlowen::PictureError&) {
  }
  try {
    marlowen::image_to_png_bytes(bytes);
  } catch (const marlowen::PictureError&) {
  }
  return 0;
}
