// A small colour copy of a picture, kept beside each saved picture to confirm that a copy
// whose fingerprint is near is really the same picture.
//
// The 64-bit fingerprint sees only the brightness order of 9 x 8 grey blocks: a shape
// painted over part of a picture, its colours changed, or a bar laid over it often moves
// it by no more than a few bits. The thumbnail keeps colour at a finer grid, so such
// changes show, while a rescaled or re-encoded copy of the same picture stays within a
// few levels of the original in every cell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/decoded_picture.h"

namespace marlowen {

// Cells along each side of a thumbnail; the picture's aspect is not kept.
inline constexpr int THUMBNAIL_SIDE = 32;
// Length of a stored thumbnail: one byte per colour sample.
inline constexpr size_t THUMBNAIL_BYTES = size_t{THUMBNAIL_SIDE} * THUMBNAIL_SIDE * 3;

// How far apart two thumbnails are.
struct ThumbnailDifference {
  double mean = 0;          // mean absolute difference over every sample, in levels
  int differing_cells = 0;  // cells whose colour differs by more than THUMBNAIL_CELL_DIFF
};

// A plain value; copied freely, safe to use from any thread. A default-constructed
// thumbnail is empty: it differs from every other in every cell.
class Thumbnail {
 public:
  Thumbnail() = default;

  // The mean colour of each of THUMBNAIL_SIDE x THUMBNAIL_SIDE equal cells of `picture`
  // (each source pixel weighted by the part of it inside the cell). Grey is taken as
  // equal red, green and blue; alpha is ignored. Never fails for a decoded picture.
  static Thumbnail of(const DecodedPicture& picture);

  // The samples as bytes, for storing beside the picture: THUMBNAIL_BYTES of them, or
  // none for an empty thumbnail.
  std::string bytes() const;
  // The thumbnail stored as `bytes`; an empty one when `bytes` is not THUMBNAIL_BYTES long
  // (a record written without one). Never fails.
  static Thumbnail from_bytes(std::string_view bytes);

  ThumbnailDifference difference(const Thumbnail& other) const;

  // True when `other` shows the same picture: close on the whole and in nearly every
  // cell (the limits below). Never fails.
  bool same_picture(const Thumbnail& other) const;

 private:
  static constexpr int SAMPLES = THUMBNAIL_BYTES;
  std::vector<uint8_t> samples_;  // SAMPLES RGB samples, rows top to bottom; or none
};

// A cell counts as different when its colour moves by more than this many levels (the
// mean over its red, green and blue): re-encoding moves a cell's mean by a level or two,
// a shape, bar or text painted over it by tens of levels.
inline constexpr double THUMBNAIL_CELL_DIFF = 16.0;
// The most cells that may differ in the same picture: a few cells along hard edges that
// a resize blurs. A painted shape over 5 % of a picture covers about 50 cells.
inline constexpr int THUMBNAIL_MAX_DIFFERING_CELLS = 8;
// The greatest mean difference of the same picture, in levels: well above what JPEG at
// quality 60 leaves at this grid, well below a change of the picture's colours.
inline constexpr double THUMBNAIL_MAX_MEAN_DIFF = 6.0;

}  // namespace marlowen
