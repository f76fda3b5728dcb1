/*
 * Decides which catalog rows a filter keeps, and holds the small checks on shapes, days and text
 * that go with it. filter_rows tests a row's own values first and only then looks its id up among
 * the prompt matches, which the caller has worked out beforehand. It returns indices into the
 * catalog, not copies, so they mean something only while the catalog keeps its order.
 */
#include "library/picture_filter.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace marlowen {
namespace {

constexpr double NINE_SIXTEEN = 9.0 / 16.0;
constexpr double THREE_FOUR = 3.0 / 4.0;
// The day of an ISO 8601 stamp: its first characters.
constexpr size_t DAY_LENGTH = 10;

// True when the shorter side over the longer one lies within SHAPE_TOLERANCE of `ratio`.
bool near_ratio(int64_t width, int64_t height, double ratio) {
  // Keeps a zero side out of the division; such a picture ends up as kOther.
  if (width <= 0 || height <= 0) return false;
  const double shorter = static_cast<double>(std::min(width, height));
  const double longer = static_cast<double>(std::max(width, height));
  // For 9:16, which is 0.5625, ratios from about 0.5456 to 0.5794 pass: 1080 × 1900 gives 0.568
  // and counts.
  return std::abs(shorter / longer - ratio) <= ratio * SHAPE_TOLERANCE;
}

bool keeps(const CatalogRow& row, const PictureFilter& filter) {
  // Days of the form YYYY-MM-DD sort as text in date order, so plain string comparison is enough.
  const std::string_view day = std::string_view(row.saved_at).substr(0, DAY_LENGTH);
  if (!filter.since.empty() && day < filter.since) return false;
  if (!filter.until.empty() && day > filter.until) return false;
  if (filter.shape != PictureShape::kAny && shape_of(row.width, row.height) != filter.shape) {
    return false;
  }
  if (std::min(row.width, row.height) < filter.min_side) return false;
  return filter.computer.empty() || row.computer == filter.computer;
}

}  // namespace

std::optional<PictureShape> parse_shape(std::string_view name) {
  const auto found = std::find(std::begin(SHAPE_NAMES), std::end(SHAPE_NAMES), name);
  if (found == std::end(SHAPE_NAMES)) return std::nullopt;
  // The 1 skips kAny, which has no name: "4:3" at index 1 becomes 2, kFourThree.
  return static_cast<PictureShape>(std::distance(std::begin(SHAPE_NAMES), found) + 1);
}

bool is_day(std::string_view text) {
  if (text.size() != DAY_LENGTH || text[4] != '-' || text[7] != '-') return false;
  for (const size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[at] < '0' || text[at] > '9') return false;
  }
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

PictureShape shape_of(int64_t width, int64_t height) {
  if (near_ratio(width, height, NINE_SIXTEEN)) return PictureShape::kNineSixteen;
  if (near_ratio(width, height, THREE_FOUR)) return PictureShape::kFourThree;
  return PictureShape::kOther;
}

std::vector<size_t> filter_rows(const std::vector<CatalogRow>& catalog, const PictureFilter& filter,
                                const std::vector<int64_t>& prompt_ids) {
  std::vector<size_t> kept;
  for (size_t row = 0; row < catalog.size(); ++row) {
    if (!keeps(catalog[row], filter)) continue;
    // The binary search needs ascending ids; in an unsorted list it could miss matches silently.
    if (!filter.prompt.empty() &&
        !std::binary_search(prompt_ids.begin(), prompt_ids.end(), catalog[row].id)) {
      continue;
    }
    kept.push_back(row);
  }
  return kept;
}

size_t utf8_length(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are not counted: "é", bytes C3 A9, counts as
  // one.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  }));
}

}  // namespace marlowen
