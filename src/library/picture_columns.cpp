// The column list and placeholders of a picture's row, derived from PICTURE_COLUMNS.
#include "library/picture_columns.h"

namespace marlowen {

std::string picture_column_list() {
  std::string list;
  for (const PictureColumn& column : PICTURE_COLUMNS) {
    if (!list.empty()) list += ", ";
    list += column.name;
  }
  return list;
}

std::string picture_column_placeholders(char marker, int first) {
  std::string placeholders;
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    if (i != 0) placeholders += ", ";
    placeholders += marker + std::to_string(first + static_cast<int>(i));
  }
  return placeholders;
}

}  // namespace marlowen
