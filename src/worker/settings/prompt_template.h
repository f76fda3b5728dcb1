// Prompt templates: one line of the prompt box standing for many prompts.
//
//   {晴天|雨天|雪景}的街道     three prompts, one per alternative; alternatives nest
//   __风格__的猫               one prompt per entry of the word list wildcards/风格.txt
//   \{ \| \} \_                the characters themselves
//
// A word list is a text file in the working folder's wildcards/ folder (UTF-8, or GB18030
// as Chinese editors save it), one entry per line; blank lines and lines starting with
// "#" are skipped, and an entry may hold alternatives (not other word lists). A "|"
// outside braces and a lone "_" are plain text.
//
// The order of a box's prompts: line by line; within a line, the first choice varies
// slowest and the last fastest, each choice taking its alternatives (and a word list its
// entries) in their written order: "{a|b}{1|2}" gives a1, a2, b1, b2. Every prompt is
// trimmed of white space at its ends.
//
// Stateless; any thread may call these functions. They read the word lists each time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marlowen {

// The most prompts a box may stand for: each round takes one, so even a round a minute
// would need more than two months for them, and the list is held in memory for the run.
inline constexpr uint64_t MAX_EXPANDED_PROMPTS = 100000;
// The most bytes a box's prompts may hold together: 100,000 prompts of 600 bytes (200
// Chinese characters). The list is held in memory for the run and recorded with its plan,
// and word-list entries may be long: a box of a few references to long entries stands for
// gigabytes, which no computer should be asked for.
inline constexpr uint64_t MAX_EXPANDED_BYTES = uint64_t{64} * 1024 * 1024;
// The word lists' folder, relative to the working folder.
inline constexpr const char* WILDCARDS_DIR = "wildcards";

// A box whose templates cannot be expanded: what() is the sentence the window and the
// runner show, naming the line and column (characters from 1) of the box (or of the file
// it came from), or of the word list file, where the fault lies.
class PromptTemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the lines of a box come from, as the errors name them: the prompt box (the
// window's, or the parameter file's "prompts"), or a prompts file ("提示词文件 a.txt ").
inline constexpr const char* PROMPT_BOX_SOURCE = "提示词";

// How many prompts `box_text` stands for, word lists read from `wildcards_dir`: at most
// MAX_EXPANDED_PROMPTS + 1, which means "more than allowed". Blank lines count for
// nothing. Counts without expanding, and also sums an upper bound of the bytes the
// prompts hold. Throws PromptTemplateError for an unclosed or stray brace, an unclosed or
// invalid word list name, a word list that is missing, unreadable or empty, a fault
// inside one, or prompts of more than MAX_EXPANDED_BYTES (naming the line where the sum
// passes it). `source` names the box's lines in the errors (see PROMPT_BOX_SOURCE).
uint64_t count_prompt_templates(std::string_view box_text,
                                const std::filesystem::path& wildcards_dir,
                                std::string_view source = PROMPT_BOX_SOURCE);

// The prompts `box_text` stands for, in the order above. Throws as count_prompt_templates
// does, before expanding anything, and also when they are more than MAX_EXPANDED_PROMPTS
// or one of them is empty.
std::vector<std::string> expand_prompt_templates(std::string_view box_text,
                                                 const std::filesystem::path& wildcards_dir,
                                                 std::string_view source = PROMPT_BOX_SOURCE);

}  // namespace marlowen
