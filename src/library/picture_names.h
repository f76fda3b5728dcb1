// The names of saved picture files and their round folders: made by the run, read back by
// the library's `index`. Stateless; any thread may call these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace marlowen {

// "r007": the folder of round 7 inside its day's folder (wider numbers are not cut).
std::string round_folder_name(int64_t round_no);

// "{stamp}_r{round, 3 digits}_{label}_{ordinal, 2 digits}.png", e.g.
// "20261215_101010_r007_p2_03.png" for the third new picture of tab p2 in round 7.
std::string picture_file_name(const std::string& stamp, int64_t round_no, const std::string& label,
                              int64_t ordinal);

// `wanted` (a path of a picture file, relative to a folder) when `taken` says it is free,
// else the first of "{stem}-2.png", "{stem}-3.png", … that is: two programs saving into
// one folder may name their pictures alike within a second, and neither overwrites the
// other's file. Throws what `taken` throws.
std::string free_picture_path(const std::string& wanted,
                              const std::function<bool(const std::string&)>& taken);

// What a saved picture's file name tells.
struct PictureNameParts {
  int64_t round_no = 0;
  std::string label;
};

// The round and tab that `file_name` (a name, without folders) carries when it has the
// form picture_file_name makes; nothing for any other name.
std::optional<PictureNameParts> parse_picture_file_name(const std::string& file_name);

}  // namespace marlowen
