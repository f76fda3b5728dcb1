/*
 * Turns 8-bit pixels into a PNG file in memory: rows are filtered, the result is compressed as one
 * zlib stream, and that stream is framed by chunks. RowFilter does the filtering both for the
 * trial sample in choose_png_filtering and for the full picture in filter_png_rows, so both go
 * through the same code. When the caller names no filtering, encode_png first runs the trial and
 * then filters the whole picture afresh. Compressors and row buffers live within one call, so
 * calls share no state.
 */
#include "capture/png_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "capture/picture_error.h"

namespace marlowen {
namespace {

// The values serve twice: as the type byte stored before each row and as the index into FILTERS
// and trials_.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
constexpr int FILTER_COUNT = 5;

// Picks the neighbour nearest to left + up - up_left. The order of the tests settles ties as PNG
// requires: left, then up, then up_left. With left 50, up 80 and up_left 60 the estimate is 70,
// the distances are 20, 10 and 10, and up wins.
uint8_t paeth_predictor(int left, int up, int up_left) {
  int estimate = left + up - up_left;
  int to_left = std::abs(estimate - left);
  int to_up = std::abs(estimate - up);
  int to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) return static_cast<uint8_t>(left);
  if (to_up <= to_up_left) return static_cast<uint8_t>(up);
  return static_cast<uint8_t>(up_left);
}

// The predictor of the filter `F` for one byte from its left, upper and upper-left neighbours.
template <Filter F>
uint8_t predict(int left, int up, int up_left) {
  if constexpr (F == kSub) return static_cast<uint8_t>(left);
  if constexpr (F == kUp) return static_cast<uint8_t>(up);
  // The sum is taken as int, so it keeps its ninth bit: 255 and 254 give 509 / 2 = 254.
  if constexpr (F == kAverage) return static_cast<uint8_t>((left + up) / 2);
  if constexpr (F == kPaeth) return paeth_predictor(left, up, up_left);
  return 0;
}

// Writes `row` filtered by `F` into `out` and returns the sum of the absolute values
// of the output bytes read as signed. `previous` is the row above (zeros for the first).
template <Filter F>
uint64_t apply_filter(const uint8_t* row, const uint8_t* previous, size_t length, size_t bpp,
                      uint8_t* out) {
  uint64_t cost = 0;
  for (size_t i = 0; i < length; ++i) {
    int left = i >= bpp ? row[i - bpp] : 0;
    int up_left = i >= bpp ? previous[i - bpp] : 0;
    // The difference wraps modulo 256, which a decoder undoes by adding the predictor: 5 - 10 is
    // stored as 251, and 251 + 10 wraps back to 5.
    uint8_t value = static_cast<uint8_t>(row[i] - predict<F>(left, previous[i], up_left));
    out[i] = value;
    // A byte of 251 stands for -5 and costs 5; 128 stands for -128 and costs 128.
    cost += value < 128 ? value : 256 - value;
  }
  return cost;
}

using FilterFunction = uint64_t (*)(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*);
// Entry i must be the function of the filter numbered i, since callers index by the enum value.
constexpr FilterFunction FILTERS[FILTER_COUNT] = {apply_filter<kNone>, apply_filter<kSub>,
                                                  apply_filter<kUp>, apply_filter<kAverage>,
                                                  apply_filter<kPaeth>};

// PNG integers are stored most significant byte first: 13 becomes 00 00 00 0D.
void append_u32(std::string& out, uint32_t value) {
  char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                   static_cast<char>(value >> 8), static_cast<char>(value)};
  out.append(bytes, 4);
}

// Writes length, type, data and CRC. The length counts the data alone, while the CRC covers type
// and data, so an empty chunk still has a CRC over its four type bytes.
void append_chunk(std::string& out, const char* type, const uint8_t* data, size_t length) {
  append_u32(out, static_cast<uint32_t>(length));
  // Kept as an offset because the appends below may move the string's buffer.
  size_t type_at = out.size();
  out.append(type, 4);
  if (length > 0) out.append(reinterpret_cast<const char*>(data), length);
  uint32_t crc = libdeflate_crc32(0, out.data() + type_at, 4 + length);
  append_u32(out, crc);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* compressor) const {
    libdeflate_free_compressor(compressor);
  }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor make_compressor(int level) {
  Compressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw PictureError("PNG encoding: out of memory for the compressor");
  return compressor;
}

// `data` compressed as a zlib stream by `compressor`.
std::vector<uint8_t> zlib_compress(libdeflate_compressor* compressor,
                                   const std::vector<uint8_t>& data) {
  // The bound is the worst case for this input size, so the output fits; the vector is cut to the
  // real length afterwards.
  std::vector<uint8_t> out(libdeflate_zlib_compress_bound(compressor, data.size()));
  size_t length =
      libdeflate_zlib_compress(compressor, data.data(), data.size(), out.data(), out.size());
  if (length == 0) throw PictureError("PNG encoding: compression failed");
  out.resize(length);
  return out;
}

// The filterings choose_png_filtering tries, first preferred on a tie.
constexpr std::array FILTERING_CANDIDATES = {PngFiltering::kPerRow, PngFiltering::kUpEverywhere,
                                             PngFiltering::kAverageEverywhere};

// The sample the candidates are compared on: every SAMPLE_EVERY-th band of SAMPLE_BAND_ROWS
// rows (an eighth of a tall picture), compressed at SAMPLE_LEVEL, which ranks the
// candidates as the final level does at a fraction of its time.
constexpr int64_t SAMPLE_BAND_ROWS = 16;
constexpr int64_t SAMPLE_EVERY = 8;
constexpr int SAMPLE_LEVEL = 6;

// Filters rows of one picture. It keeps only a pointer to the pixels, which must outlive it, and
// reuses trials_ as scratch space for each row, so one object must not be used by two threads at
// once.
class RowFilter {
 public:
  RowFilter(const uint8_t* pixels, int64_t width, int channels)
      : pixels_(pixels),
        row_length_(static_cast<size_t>(width) * channels),
        bpp_(static_cast<size_t>(channels)),
        zero_row_(row_length_, 0) {
    // apply_filter writes through a raw pointer and never grows its output, so each buffer needs
    // its full length beforehand.
    for (auto& trial : trials_) trial.resize(row_length_);
  }

  size_t row_bytes() const { return row_length_ + 1; }

  // Appends rows [first, end) filtered by `filtering`, each preceded by its filter type.
  void append(int64_t first, int64_t end, PngFiltering filtering, std::vector<uint8_t>& out) {
    for (int64_t y = first; y < end; ++y) {
      const uint8_t* row = pixels_ + y * row_length_;
      // The row above comes from the picture, not from what was appended before, so a sampled band
      // starting at row 128 is predicted from row 127 just as in the full encoding.
      const uint8_t* previous = y == 0 ? zero_row_.data() : row - row_length_;
      const int filter = filter_for(filtering, row, previous);
      out.push_back(static_cast<uint8_t>(filter));
      // filter_for has left the filtered row in the buffer of the filter it returned, so nothing
      // is computed twice.
      out.insert(out.end(), trials_[filter].begin(), trials_[filter].end());
    }
  }

 private:
  // Filters the row as `filtering` says into trials_ and returns the filter used.
  int filter_for(PngFiltering filtering, const uint8_t* row, const uint8_t* previous) {
    switch (filtering) {
      case PngFiltering::kUpEverywhere:
        return filter_with(kUp, row, previous);
      case PngFiltering::kAverageEverywhere:
        return filter_with(kAverage, row, previous);
      case PngFiltering::kPerRow:
        break;
    }
    // Runs all five filters, each into its own buffer, and keeps the cheapest. The strict
    // comparison gives a tie to the lowest number: a row of zeros below another such row costs 0
    // everywhere and stays unfiltered.
    int best = 0;
    uint64_t best_cost = UINT64_MAX;
    for (int filter = 0; filter < FILTER_COUNT; ++filter) {
      uint64_t cost = FILTERS[filter](row, previous, row_length_, bpp_, trials_[filter].data());
      if (cost < best_cost) {
        best_cost = cost;
        best = filter;
      }
    }
    return best;
  }

  int filter_with(Filter filter, const uint8_t* row, const uint8_t* previous) {
    FILTERS[filter](row, previous, row_length_, bpp_, trials_[filter].data());
    return filter;
  }

  const uint8_t* pixels_;
  // Must stay declared before zero_row_, whose initializer reads it.
  size_t row_length_;
  size_t bpp_;
  std::vector<uint8_t> zero_row_;
  std::array<std::vector<uint8_t>, FILTER_COUNT> trials_;
};

}  // namespace

PngFiltering choose_png_filtering(const uint8_t* pixels, int64_t width, int64_t height,
                                  int channels) {
  RowFilter filter(pixels, width, channels);
  PngFiltering best = FILTERING_CANDIDATES[0];
  size_t best_size = SIZE_MAX;
  const Compressor compressor = make_compressor(SAMPLE_LEVEL);
  std::vector<uint8_t> sample;
  // Enough for the last band even when it is cut short or stands alone: 129 rows give bands of 16
  // and 1 rows, 17 in all, against 16 + 16 reserved.
  sample.reserve(filter.row_bytes() * (height / SAMPLE_EVERY + SAMPLE_BAND_ROWS));
  for (const PngFiltering candidate : FILTERING_CANDIDATES) {
    sample.clear();
    // Bands start at rows 0, 128, 256 and so on; a picture of 16 rows or fewer is sampled whole.
    for (int64_t y = 0; y < height; y += SAMPLE_BAND_ROWS * SAMPLE_EVERY) {
      filter.append(y, std::min(height, y + SAMPLE_BAND_ROWS), candidate, sample);
    }
    const size_t size = zlib_compress(compressor.get(), sample).size();
    if (size < best_size) {
      best_size = size;
      best = candidate;
    }
  }
  return best;
}

std::vector<uint8_t> filter_png_rows(const uint8_t* pixels, int64_t width, int64_t height,
                                     int channels, PngFiltering filtering) {
  RowFilter filter(pixels, width, channels);
  std::vector<uint8_t> filtered;
  filtered.reserve(filter.row_bytes() * height);
  filter.append(0, height, filtering, filtered);
  return filtered;
}

std::string encode_png(const uint8_t* pixels, int64_t width, int64_t height, int channels) {
  return encode_png(pixels, width, height, channels,
                    choose_png_filtering(pixels, width, height, channels));
}

std::string encode_png(const uint8_t* pixels, int64_t width, int64_t height, int channels,
                       PngFiltering filtering) {
  // The temporary compressor lives until the end of this full statement, so the raw pointer stays
  // valid during the compression.
  std::vector<uint8_t> compressed =
      zlib_compress(make_compressor(PNG_DEFLATE_LEVEL).get(),
                    filter_png_rows(pixels, width, height, channels, filtering));
  std::string png("\x89PNG\r\n\x1A\n", 8);
  // The fixed part takes 57 bytes: 8 of signature, 12 of framing for each of three chunks and 13
  // of header data.
  png.reserve(compressed.size() + 64);
  uint8_t header[13] = {};
  // Width and height go in big-endian: 1080 becomes 00 00 04 38.
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  header[8] = 8;                                     // bits per sample
  header[9] = channels == 4 ? 6 : 2;                 // colour type RGBA or RGB
  append_chunk(png, "IHDR", header, sizeof header);  // compression, filter, interlace: 0
  append_chunk(png, "IDAT", compressed.data(), compressed.size());
  append_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace marlowen
