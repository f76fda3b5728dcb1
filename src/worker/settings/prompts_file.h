// A prompts file: a text file with one prompt per line, which the window's 导入… loads
// into the prompt box and the runner's "prompts_file" key reads instead of "prompts".
//
// Stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace marlowen {

// Far more than any list of prompts: a larger file is a mistake, not a list.
inline constexpr uintmax_t MAX_PROMPTS_FILE_BYTES = uintmax_t{16} * 1024 * 1024;

// A prompts file that cannot be read as text: what() is the sentence to show, naming the
// file.
class PromptsFileError : public std::runtime_error {
 public:
  PromptsFileError(const std::string& sentence, bool may_pass)
      : std::runtime_error(sentence), may_pass_(may_pass) {}
  // True when the file may be there, and readable, later without the user's help: it is
  // missing or the system refused it (a network share not yet mounted at boot); false when
  // its content is at fault (too large, no text).
  bool may_pass() const { return may_pass_; }

 private:
  bool may_pass_;
};

// The text of `file` (UTF-8 with or without a byte-order mark, or GB18030) as UTF-8.
// Throws PromptsFileError when it is missing, larger than MAX_PROMPTS_FILE_BYTES,
// unreadable, or neither encoding.
std::string read_prompts_file(const std::filesystem::path& file);

}  // namespace marlowen
