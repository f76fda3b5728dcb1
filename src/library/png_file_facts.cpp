#include "library/png_file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace marlowen {
namespace {

// The tail of every complete PNG file: the empty IEND chunk with its CRC.
constexpr std::string_view PNG_IEND{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Bytes of a PNG file up to the end of the IHDR data, which holds the size.
constexpr size_t PNG_HEAD_BYTES = 33;

// Fills `bytes` from the file `fd` at `offset`; false when the file has fewer.
bool read_at(int fd, std::string& bytes, int64_t offset) {
  return ::pread(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

uint32_t read_be32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// The facts of a file of `bytes` from its first PNG_HEAD_BYTES (`head`) and last
// PNG_IEND.size() bytes (`tail`); empty views when it is too short to hold them.
PngFileFacts facts_from(int64_t bytes, std::string_view head, std::string_view tail) {
  PngFileFacts facts;
  facts.bytes = bytes;
  if (head.size() != PNG_HEAD_BYTES || tail.size() != PNG_IEND.size() ||
      !head.starts_with(PNG_SIGNATURE) || head.substr(12, 4) != "IHDR") {
    return facts;
  }
  facts.width = read_be32(head, 16);
  facts.height = read_be32(head, 20);
  facts.whole = tail == PNG_IEND;
  return facts;
}

bool long_enough(int64_t bytes) {
  return bytes >= static_cast<int64_t>(PNG_HEAD_BYTES + PNG_IEND.size());
}

// inspect_png_file of the open file `fd`.
std::optional<PngFileFacts> facts_of_open_file(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string head(PNG_HEAD_BYTES, '\0');
  std::string tail(PNG_IEND.size(), '\0');
  if (!long_enough(status.st_size) || !read_at(fd, head, 0) ||
      !read_at(fd, tail, status.st_size - static_cast<int64_t>(tail.size()))) {
    return facts_from(status.st_size, {}, {});
  }
  return facts_from(status.st_size, head, tail);
}

}  // namespace

std::optional<PngFileFacts> inspect_png_file(const std::filesystem::path& path) {
  return inspect_png_file_at(AT_FDCWD, path.string());
}

std::optional<PngFileFacts> inspect_png_file_at(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::optional<PngFileFacts> facts = facts_of_open_file(fd);
  ::close(fd);
  return facts;
}

PngFileFacts png_content_facts(std::string_view content) {
  const auto bytes = static_cast<int64_t>(content.size());
  if (!long_enough(bytes)) return facts_from(bytes, {}, {});
  return facts_from(bytes, content.substr(0, PNG_HEAD_BYTES),
                    content.substr(content.size() - PNG_IEND.size()));
}

}  // namespace marlowen
