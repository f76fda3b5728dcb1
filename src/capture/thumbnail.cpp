/*
 * Shrinks a picture to a small RGB grid by area averaging and compares two such grids.
 * shares_along works out, for one axis, which source samples touch which cell and by how much;
 * Thumbnail::of multiplies the weights of both axes. The comparison works on the stored samples
 * alone, so a thumbnail read back with from_bytes compares like a fresh one.
 */
#include "capture/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace marlowen {
namespace {

// One source sample's share of one cell along an axis.
struct Share {
  int cell = 0;
  int64_t source = 0;
  double weight = 0;  // the part of the source sample inside the cell
};

// Splits `size` samples into THUMBNAIL_SIDE equal cells.
std::vector<Share> shares_along(int64_t size) {
  std::vector<Share> shares;
  const double cell_length = static_cast<double>(size) / THUMBNAIL_SIDE;
  for (int cell = 0; cell < THUMBNAIL_SIDE; ++cell) {
    const double begin = cell * cell_length;
    const double end = begin + cell_length;
    // A sample cut by a cell border goes to both cells in part. With 100 samples a cell is 3.125
    // long, and cell 1 (3.125 to 6.25) takes 0.875 of sample 3, all of 4 and 5, and 0.25 of 6.
    // Below 32 samples, one sample feeds several cells.
    for (auto source = static_cast<int64_t>(begin); source < size && source < end; ++source) {
      const double overlap = std::min<double>(end, source + 1) - std::max<double>(begin, source);
      if (overlap > 0) shares.push_back({cell, source, overlap});
    }
  }
  return shares;
}

}  // namespace

Thumbnail Thumbnail::of(const DecodedPicture& picture) {
  const int channels = channels_of(picture.layout);
  // With one or two channels, the first sample is used for all three colours.
  const bool grey = channels < 3;
  const std::vector<Share> across = shares_along(picture.width);
  const std::vector<Share> down = shares_along(picture.height);

  // Each row reduced to its cells, then the rows summed into the cells below.
  std::vector<double> sums(SAMPLES, 0.0);
  std::vector<double> row_cells(size_t{THUMBNAIL_SIDE} * 3);
  for (const Share& row : down) {
    std::fill(row_cells.begin(), row_cells.end(), 0.0);
    const uint8_t* line = picture.pixels.data() + row.source * picture.width * channels;
    for (const Share& column : across) {
      const uint8_t* px = line + column.source * channels;
      for (int c = 0; c < 3; ++c) {
        row_cells[column.cell * 3 + c] += column.weight * px[grey ? 0 : c];
      }
    }
    double* cells = &sums[static_cast<size_t>(row.cell) * THUMBNAIL_SIDE * 3];
    for (size_t i = 0; i < row_cells.size(); ++i) cells[i] += row.weight * row_cells[i];
  }

  // The weights in each cell add up to this area, so the division yields a mean; for 1080 x 1920
  // it is 2025.
  const double cell_area =
      static_cast<double>(picture.width) * picture.height / (THUMBNAIL_SIDE * THUMBNAIL_SIDE);
  Thumbnail thumbnail;
  thumbnail.samples_.resize(SAMPLES);
  for (int i = 0; i < SAMPLES; ++i) {
    thumbnail.samples_[i] =
        static_cast<uint8_t>(std::clamp(std::lround(sums[i] / cell_area), 0L, 255L));
  }
  return thumbnail;
}

std::string Thumbnail::bytes() const {
  return std::string(samples_.begin(), samples_.end());
}

Thumbnail Thumbnail::from_bytes(std::string_view bytes) {
  Thumbnail thumbnail;
  if (bytes.size() == THUMBNAIL_BYTES) thumbnail.samples_.assign(bytes.begin(), bytes.end());
  return thumbnail;
}

ThumbnailDifference Thumbnail::difference(const Thumbnail& other) const {
  ThumbnailDifference result;
  if (samples_.empty() || other.samples_.empty()) {
    // Beyond both limits of same_picture, so an empty thumbnail matches nothing, not even another
    // empty one.
    return {255.0, THUMBNAIL_SIDE * THUMBNAIL_SIDE};
  }
  int total = 0;
  for (int cell = 0; cell < THUMBNAIL_SIDE * THUMBNAIL_SIDE; ++cell) {
    int cell_total = 0;
    for (int c = 0; c < 3; ++c) {
      cell_total += std::abs(samples_[cell * 3 + c] - other.samples_[cell * 3 + c]);
    }
    total += cell_total;
    // A cell whose three differences sum to 48 is exactly at the limit and does not count; 49
    // does.
    if (cell_total / 3.0 > THUMBNAIL_CELL_DIFF) ++result.differing_cells;
  }
  result.mean = static_cast<double>(total) / SAMPLES;
  return result;
}

bool Thumbnail::same_picture(const Thumbnail& other) const {
  const ThumbnailDifference d = difference(other);
  // Each limit catches what the other misses. A shift of 7 levels everywhere leaves no cell
  // differing but fails the mean; nine cells off by 100 levels give a mean of only about 0.9 but
  // fail the count.
  return d.mean <= THUMBNAIL_MAX_MEAN_DIFF && d.differing_cells <= THUMBNAIL_MAX_DIFFERING_CELLS;
}

}  // namespace marlowen
