/*
 * Reads a prompts file as text under a size limit and rethrows a TextFileError as a
 * PromptsFileError whose may_pass follows the error's kind.
 */
#include "worker/settings/prompts_file.h"

#include "common/text_encoding.h"

namespace marlowen {

std::string read_prompts_file(const std::filesystem::path& file) {
  try {
    return read_text_file(file, MAX_PROMPTS_FILE_BYTES);
  } catch (const TextFileError& e) {
    const bool may_pass =
        e.kind() == TextFileError::Kind::kMissing || e.kind() == TextFileError::Kind::kUnreadable;
    throw PromptsFileError(text_file_error_sentence(e, "提示词文件", file.string()), may_pass);
  }
}

}  // namespace marlowen
