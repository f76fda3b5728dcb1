#include "library/png_file_facts.h"

#include <fstream>
#include <string>
#include <string_view>

namespace marlowen {
namespace {

// The tail of every complete PNG file: the empty IEND chunk with its CRC.
constexpr std::string_view PNG_IEND{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Bytes of a PNG file up to the end of the IHDR data, which holds the size.
constexpr size_t PNG_HEAD_BYTES = 33;

uint32_t read_be32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

std::optional<PngFileFacts> inspect_png_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  PngFileFacts facts;
  facts.bytes = in.tellg();
  if (facts.bytes < static_cast<int64_t>(PNG_HEAD_BYTES + PNG_IEND.size())) return facts;
  std::string head(PNG_HEAD_BYTES, '\0');
  std::string tail(PNG_IEND.size(), '\0');
  in.seekg(0).read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(facts.bytes - static_cast<int64_t>(tail.size()))
      .read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!in || !head.starts_with(PNG_SIGNATURE) || head.substr(12, 4) != "IHDR") return facts;
  facts.width = read_be32(head, 16);
  facts.height = read_be32(head, 20);
  facts.whole = tail == PNG_IEND;
  return facts;
}

}  // namespace marlowen
