// What the collection view, `find` and `export` ask of the library's pictures: a prompt
// substring, a range of days, a shape, a minimum size and, in a shared library, a
// computer; and the choice of the catalog's rows it makes. Plain values and stateless
// functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_types.h"

namespace marlowen {

// How far a picture's sides may be from a shape's ratio, relative to it, to count as that
// shape: the run's default tolerance, so that what a run kept as 9:16 is listed as 9:16.
inline constexpr double SHAPE_TOLERANCE = 0.03;

enum class PictureShape {
  kAny,
  kNineSixteen,  // 9:16 upright or lying
  kFourThree,    // 4:3 lying or 3:4 upright
  kOther,        // neither
};

// The shapes as the command line and the window name them, in the enum's order from
// kNineSixteen on.
inline constexpr const char* SHAPE_NAMES[] = {"9:16", "4:3", "other"};

// A picture is kept when every condition set holds.
struct PictureFilter {
  std::string prompt;  // a substring of the prompt; empty: any
  std::string since;   // first day, YYYY-MM-DD, of saved_at; empty: no bound
  std::string until;   // last day, included; empty: no bound
  PictureShape shape = PictureShape::kAny;
  int64_t min_side = 0;  // the shorter side at least this many pixels; 0: any
  std::string computer;  // a shared library's computer name; empty: every computer
};

// The shape of SHAPE_NAMES' `name`; nothing for another text. Never fails.
std::optional<PictureShape> parse_shape(std::string_view name);
// True when `text` is a day as YYYY-MM-DD with a month and day that can be. Never fails.
bool is_day(std::string_view text);
// The shape of a picture of `width` × `height` (kNineSixteen, kFourThree or kOther).
// Never fails.
PictureShape shape_of(int64_t width, int64_t height);

// The rows of `catalog` that `filter` keeps, in their order, every condition but the
// prompt tested here; the prompt's condition is `prompt_ids` (the ids whose prompt
// matches, sorted), unless the filter has no prompt. Never fails.
std::vector<size_t> filter_rows(const std::vector<CatalogRow>& catalog, const PictureFilter& filter,
                                const std::vector<int64_t>& prompt_ids);

// The number of code points of the UTF-8 text `text`. Never fails.
size_t utf8_length(std::string_view text);

}  // namespace marlowen
