/*
 * Reads and rewrites the text chunks of a PNG held in memory without decoding its pixels.
 * split_chunks checks the signature and the chunk lengths, and the public functions then pick from
 * the pieces it returns. Those pieces are views into the caller's bytes, while results are built
 * in new strings. Copied chunks keep their stored CRC; only added ones get a newly computed one.
 */
#include "library/png_text.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>

#include "common/timestamps.h"

namespace marlowen {
namespace {

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Length, type and CRC fields around a chunk's data.
constexpr size_t CHUNK_LENGTH_BYTES = 4;
constexpr size_t CHUNK_TYPE_BYTES = 4;
constexpr size_t CHUNK_CRC_BYTES = 4;
constexpr size_t CHUNK_OVERHEAD = CHUNK_LENGTH_BYTES + CHUNK_TYPE_BYTES + CHUNK_CRC_BYTES;

// Valid only while the bytes given to split_chunks live. Keeping `whole` lets an untouched chunk
// be copied in one piece.
struct Chunk {
  std::string_view type;
  std::string_view data;
  std::string_view whole;  // length, type, data and CRC
};

// Needs at least four bytes, which split_chunks ensures before calling. The high byte comes first:
// 00 00 01 02 gives 258.
uint32_t read_be32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

void append_be32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// The chunks after the signature, in file order.
std::vector<Chunk> split_chunks(std::string_view png) {
  if (!png.starts_with(PNG_SIGNATURE)) throw PngTextError("not a PNG file");
  std::vector<Chunk> chunks;
  size_t at = PNG_SIGNATURE.size();
  while (at < png.size()) {
    if (png.size() - at < CHUNK_OVERHEAD) throw PngTextError("PNG chunk cut short");
    const size_t length = read_be32(png.substr(at));
    // Compares with what is left instead of adding to `length`; the check above keeps the
    // subtraction from wrapping. With 20 bytes left, a chunk may hold at most 8 bytes of data.
    if (length > png.size() - at - CHUNK_OVERHEAD) throw PngTextError("PNG chunk cut short");
    chunks.push_back({png.substr(at + CHUNK_LENGTH_BYTES, CHUNK_TYPE_BYTES),
                      png.substr(at + CHUNK_LENGTH_BYTES + CHUNK_TYPE_BYTES, length),
                      png.substr(at, length + CHUNK_OVERHEAD)});
    at += length + CHUNK_OVERHEAD;
  }
  // with_png_text relies on this when it takes the front chunk as the IHDR.
  if (chunks.empty() || chunks.front().type != "IHDR") throw PngTextError("PNG without IHDR");
  return chunks;
}

bool is_text_chunk(std::string_view type) {
  return type == "tEXt" || type == "zTXt" || type == "iTXt";
}

// The keyword of a text chunk: its data up to the first NUL.
std::string_view keyword_of(const Chunk& chunk) {
  // Without a NUL the whole data is returned and nothing is thrown; text_of is what rejects such a
  // chunk on reading.
  return chunk.data.substr(0, chunk.data.find('\0'));
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_be32(out, static_cast<uint32_t>(data.size()));
  const size_t type_at = out.size();
  out.append(type);
  out.append(data);
  // The CRC covers type and data but not the length, hence the start at `type_at`, noted after the
  // length was written.
  const uint32_t crc = libdeflate_crc32(0, out.data() + type_at, type.size() + data.size());
  append_be32(out, crc);
}

// Data of an iTXt chunk: keyword, NUL, no compression (flag and method 0), empty language
// tag and translated keyword (each ended by a NUL), the UTF-8 text.
std::string itxt_data(const PngText& entry) {
  const std::string_view keyword = entry.keyword;
  if (keyword.empty() || keyword.size() > PNG_KEYWORD_MAX ||
      keyword.find('\0') != std::string_view::npos) {
    throw PngTextError("PNG text keyword not allowed: \"" + entry.keyword + "\"");
  }
  std::string data(keyword);
  // The explicit 5 matters: a view built from the literal alone would end at its first NUL and
  // append nothing.
  data.append(std::string_view("\0\0\0\0\0", 5));
  data.append(entry.text);
  return data;
}

// The text of a tEXt or uncompressed iTXt chunk; nothing for a compressed one.
std::optional<std::string> text_of(const Chunk& chunk) {
  const size_t keyword_end = chunk.data.find('\0');
  if (keyword_end == std::string_view::npos) throw PngTextError("PNG text chunk without keyword");
  std::string_view rest = chunk.data.substr(keyword_end + 1);
  if (chunk.type == "tEXt") return std::string(rest);
  // A zTXt chunk leaves here too, as does an iTXt chunk too short for its flag and method; both
  // are passed over without an error.
  if (chunk.type != "iTXt" || rest.size() < 2 || rest[0] != '\0') return std::nullopt;
  rest.remove_prefix(2);                     // compression flag and method
  for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos) throw PngTextError("PNG iTXt chunk cut short");
    rest.remove_prefix(end + 1);
  }
  return std::string(rest);
}

}  // namespace

std::string with_png_text(std::string_view png, const std::vector<PngText>& entries) {
  const std::vector<Chunk> chunks = split_chunks(png);
  const auto replaced = [&](const Chunk& chunk) {
    return is_text_chunk(chunk.type) &&
           std::any_of(entries.begin(), entries.end(),
                       [&](const PngText& e) { return e.keyword == keyword_of(chunk); });
  };
  std::string out;
  // Only an estimate, with 64 bytes for each entry's keyword and text; a long prompt just makes
  // the string grow.
  out.reserve(png.size() + entries.size() * (CHUNK_OVERHEAD + 64));
  out.append(PNG_SIGNATURE);
  out.append(chunks.front().whole);
  for (const PngText& entry : entries) append_chunk(out, "iTXt", itxt_data(entry));
  // Starts at 1 because the IHDR is already written and must stay first.
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (!replaced(chunks[i])) out.append(chunks[i].whole);
  }
  return out;
}

std::string without_png_text(std::string_view png) {
  std::string out(PNG_SIGNATURE);
  for (const Chunk& chunk : split_chunks(png)) {
    if (!is_text_chunk(chunk.type) && chunk.type != "tIME" && chunk.type != "eXIf") {
      out.append(chunk.whole);
    }
  }
  return out;
}

std::vector<PngText> read_png_text(std::string_view png) {
  std::vector<PngText> texts;
  for (const Chunk& chunk : split_chunks(png)) {
    if (!is_text_chunk(chunk.type)) continue;
    // text_of has already thrown if the NUL is missing, so keyword_of finds a real end here.
    if (auto text = text_of(chunk)) texts.push_back({std::string(keyword_of(chunk)), *text});
  }
  return texts;
}

std::vector<PngText> provenance_text(const std::string& prompt, const std::string& source,
                                     std::time_t created) {
  // picture_file_row looks up the first three keywords by exact spelling, so a change here must be
  // made there as well.
  return {{"Description", prompt},
          {"Source", source},
          {"Creation Time", iso8601_local_time(created)},
          {"Software", std::string("Marlowen ") + MARLOWEN_VERSION}};
}

}  // namespace marlowen
