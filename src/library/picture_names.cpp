#include "library/picture_names.h"

#include <filesystem>
#include <regex>

#include "common/text.h"

namespace marlowen {
namespace {

// The digits of a round in its folder's and its pictures' names.
constexpr int ROUND_DIGITS = 3;
// The digits of a picture's ordinal within its round.
constexpr int ORDINAL_DIGITS = 2;

}  // namespace

std::string round_folder_name(int64_t round_no) {
  return "r" + zero_padded(round_no, ROUND_DIGITS);
}

std::string picture_file_name(const std::string& stamp, int64_t round_no, const std::string& label,
                              int64_t ordinal) {
  return stamp + "_" + round_folder_name(round_no) + "_" + label + "_" +
         zero_padded(ordinal, ORDINAL_DIGITS) + ".png";
}

std::optional<PictureNameParts> parse_picture_file_name(const std::string& file_name) {
  static const std::regex SAVED_NAME(R"(^\d{8}_\d{6}_r(\d+)_([^_]+)_\d+\.png$)");
  std::smatch parts;
  if (!std::regex_match(file_name, parts, SAVED_NAME)) return std::nullopt;
  try {
    return PictureNameParts{std::stoll(parts[1]), parts[2]};
  } catch (const std::out_of_range&) {
    return std::nullopt;  // a round number no run could have reached
  }
}

std::string free_picture_path(const std::string& wanted,
                              const std::function<bool(const std::string&)>& taken) {
  const std::filesystem::path path(wanted);
  std::string candidate = wanted;
  for (int n = 2; taken(candidate); ++n) {
    candidate = (path.parent_path() / (path.stem().string() + "-" + std::to_string(n) + ".png"))
                    .generic_string();
  }
  return candidate;
}

}  // namespace marlowen
