// Text chunks in PNG files: where a saved picture came from, written into the file beside
// its pixels. Stateless; any thread may call these functions.
#pragma once

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marlowen {

// Longest keyword a PNG text chunk may have, in bytes (the PNG format's limit).
inline constexpr size_t PNG_KEYWORD_MAX = 79;

// A PNG byte string that cannot take text chunks, or a keyword the format does not allow.
class PngTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One text chunk: its keyword (Latin-1 letters, 1 to PNG_KEYWORD_MAX bytes) and its UTF-8 text.
struct PngText {
  std::string keyword;
  std::string text;
};

// `png` with one uncompressed iTXt chunk per entry, in their order, right after the IHDR
// chunk. Any tEXt, zTXt or iTXt chunk of `png` with one of the entries' keywords is left
// out, so that writing the same keywords again replaces them; every other chunk, the
// pixel data with it, is copied byte for byte.
// Throws PngTextError when `png` does not start with the PNG signature and an IHDR chunk,
// when a chunk runs past the end, or when a keyword is empty, too long or holds a NUL.
std::string with_png_text(std::string_view png, const std::vector<PngText>& entries);

// `png` without its text chunks (tEXt, zTXt, iTXt) and the chunks that date or describe
// it (tIME, eXIf): the provenance a copy shared in public leaves out. Every other chunk
// is copied byte for byte. Throws PngTextError as with_png_text does for a damaged file.
std::string without_png_text(std::string_view png);

// The texts of every tEXt and uncompressed iTXt chunk of `png`, in file order (for checks
// and the tests). Throws PngTextError as with_png_text does for a damaged file.
std::vector<PngText> read_png_text(std::string_view png);

// The provenance a saved picture carries: "Description" (the prompt), "Source" (the chat
// page's address), "Creation Time" (`created`, RFC 3339 in local time) and "Software"
// ("Marlowen" and this program's version).
std::vector<PngText> provenance_text(const std::string& prompt, const std::string& source,
                                     std::time_t created);

}  // namespace marlowen
