#include "worker/settings/prompt_template.h"

#include <algorithm>
#include <map>
#include <memory>

#include "common/text.h"
#include "common/text_encoding.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// Braces nested deeper than this are no template anyone writes, and the parser recurses
// once per level.
constexpr int MAX_NESTING = 32;
// A word list is a list of words: a larger file is a mistake, not a list to hold in memory.
constexpr uintmax_t MAX_WORD_LIST_BYTES = uintmax_t{16} * 1024 * 1024;
// Counts and byte sums stop growing just above their limits, so that no product or sum
// overflows.
constexpr uint64_t COUNT_CEILING = MAX_EXPANDED_PROMPTS + 1;
constexpr uint64_t BYTES_CEILING = MAX_EXPANDED_BYTES + 1;

// A line as a tree: literal text, and choices among sequences.
struct Part;
using Sequence = std::vector<Part>;
struct Part {
  std::string literal;                                   // the text, when `options` is empty
  std::shared_ptr<const std::vector<Sequence>> options;  // a choice among these
};

// What a template stands for: how many prompts, and how many bytes they hold together
// (an upper bound: the ends that trimming cuts are counted). Each capped at its ceiling.
struct Extent {
  uint64_t prompts = 1;
  uint64_t bytes = 0;
};

Extent capped(uint64_t prompts, uint64_t bytes) {
  return {std::min(prompts, COUNT_CEILING), std::min(bytes, BYTES_CEILING)};
}

// Either `a` or `b`: the prompts of both.
Extent either(Extent a, Extent b) {
  return capped(a.prompts + b.prompts, a.bytes + b.bytes);
}

// `a` followed by `b`: each of a's prompts once with each of b's. Capped operands keep
// every product below 2^64.
Extent followed_by(Extent a, Extent b) {
  return capped(a.prompts * b.prompts, a.bytes * b.prompts + b.bytes * a.prompts);
}

Extent extent_of(const Sequence& sequence);
Extent extent_of(const Part& part) {
  if (!part.options) return {1, part.literal.size()};
  Extent sum{0, 0};
  for (const Sequence& option : *part.options) sum = either(sum, extent_of(option));
  return sum;
}
Extent extent_of(const Sequence& sequence) {
  Extent product;
  for (const Part& part : sequence) product = followed_by(product, extent_of(part));
  return product;
}

std::vector<std::string> expand(const Sequence& sequence);
std::vector<std::string> expand(const Part& part) {
  if (!part.options) return {part.literal};
  std::vector<std::string> all;
  for (const Sequence& option : *part.options) {
    std::vector<std::string> some = expand(option);
    all.insert(all.end(), std::make_move_iterator(some.begin()),
               std::make_move_iterator(some.end()));
  }
  return all;
}
// The first part varies slowest: the earlier parts' texts are the outer loop.
std::vector<std::string> expand(const Sequence& sequence) {
  std::vector<std::string> heads{std::string()};
  for (const Part& part : sequence) {
    const std::vector<std::string> tails = expand(part);
    std::vector<std::string> longer;
    longer.reserve(heads.size() * tails.size());
    for (const std::string& head : heads) {
      for (const std::string& tail : tails) longer.push_back(head + tail);
    }
    heads = std::move(longer);
  }
  return heads;
}

// Where a line came from, for the errors: "提示词第 3 行" or "词表文件 wildcards/x.txt 第 2 行".
using Place = std::string;

PromptTemplateError error_at(const Place& place, size_t column, const std::string& reason) {
  return PromptTemplateError(place + "第 " + std::to_string(column) + " 列：" + reason);
}

// A word list that cannot serve, before its place in the box is known.
struct WordListProblem {
  std::string reason;
};

class WordLists;

// Parses one line of code points into a Sequence. Word lists come from `lists`; without
// it, "__" is plain text (a word list's own entries).
class LineParser {
 public:
  LineParser(std::string_view line, Place place, WordLists* lists)
      : chars_(split_code_points(line)), place_(std::move(place)), lists_(lists) {}

  Sequence parse() { return sequence(0); }

 private:
  bool at(size_t i, std::string_view c) const { return i < chars_.size() && chars_[i] == c; }
  size_t column() const { return pos_ + 1; }

  Sequence sequence(int depth);
  Part choice(int depth);
  Part word_list();

  std::vector<std::string> chars_;
  size_t pos_ = 0;
  Place place_;
  WordLists* lists_;
};

// The word lists of one expansion, each read and parsed once.
class WordLists {
 public:
  explicit WordLists(fs::path dir) : dir_(std::move(dir)) {}

  // The choice among the entries of the list `name`. Throws WordListProblem when the
  // file is missing, unreadable or empty, PromptTemplateError for a fault in an entry.
  const Part& get(const std::string& name) {
    auto found = lists_.find(name);
    if (found == lists_.end()) found = lists_.emplace(name, read(name)).first;
    return found->second;
  }

 private:
  Part read(const std::string& name) const {
    const std::string shown = std::string(WILDCARDS_DIR) + "/" + name + ".txt";
    std::string text;
    try {
      text = read_text_file(dir_ / (name + ".txt"), MAX_WORD_LIST_BYTES);
    } catch (const TextFileError& e) {
      throw WordListProblem{text_file_error_sentence(e, "词表文件", shown)};
    }
    auto entries = std::make_shared<std::vector<Sequence>>();
    const std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string entry = trim(lines[i]);
      if (entry.empty() || entry.starts_with('#')) continue;
      const Place place = "词表文件 " + shown + " 第 " + std::to_string(i + 1) + " 行";
      entries->push_back(LineParser(entry, place, nullptr).parse());
    }
    if (entries->empty()) throw WordListProblem{"词表文件 " + shown + " 是空的"};
    return Part{{}, std::move(entries)};
  }

  fs::path dir_;
  std::map<std::string, Part> lists_;
};

bool escapable(std::string_view c) {
  return c == "{" || c == "|" || c == "}" || c == "_";
}

// Parses up to the end of the line, or, inside braces (`depth` > 0), up to the "|" or "}"
// that ends this alternative, which it leaves for `choice`.
Sequence LineParser::sequence(int depth) {
  Sequence parts;
  std::string text;
  const auto flush = [&] {
    if (!text.empty()) parts.push_back(Part{std::move(text), nullptr});
    text.clear();
  };
  while (pos_ < chars_.size()) {
    const std::string& c = chars_[pos_];
    if (c == "\\" && pos_ + 1 < chars_.size() && escapable(chars_[pos_ + 1])) {
      text += chars_[pos_ + 1];
      pos_ += 2;
    } else if (c == "{") {
      flush();
      parts.push_back(choice(depth + 1));
    } else if ((c == "}" || c == "|") && depth > 0) {
      break;
    } else if (c == "}") {
      throw error_at(place_, column(), "多余的右花括号“}”（写 \\} 表示它本身）");
    } else if (c == "_" && at(pos_ + 1, "_") && lists_ != nullptr) {
      flush();
      parts.push_back(word_list());
    } else {
      text += c;
      ++pos_;
    }
  }
  flush();
  return parts;
}

Part LineParser::choice(int depth) {
  const size_t open = column();
  if (depth > MAX_NESTING) throw error_at(place_, open, "花括号嵌套太深");
  ++pos_;
  auto options = std::make_shared<std::vector<Sequence>>();
  for (;;) {
    options->push_back(sequence(depth));
    if (pos_ >= chars_.size()) {
      throw error_at(place_, open, "花括号没有闭合（写 \\{ 表示它本身）");
    }
    if (chars_[pos_++] == "}") break;  // else "|": the next alternative
  }
  return Part{{}, std::move(options)};
}

Part LineParser::word_list() {
  const size_t open = column();
  size_t end = pos_ + 2;
  while (end < chars_.size() && !(chars_[end] == "_" && at(end + 1, "_"))) ++end;
  if (end >= chars_.size()) throw error_at(place_, open, "词表名没有闭合（写 \\_ 表示下划线本身）");
  std::string name;
  for (size_t i = pos_ + 2; i < end; ++i) name += chars_[i];
  // The name becomes a file name in the word lists' folder, and nowhere else.
  const bool valid = !name.empty() && !name.starts_with('.') &&
                     name.find_first_of("/\\") == std::string::npos && trim(name) == name;
  if (!valid) throw error_at(place_, open, "词表名无效：“" + name + "”");
  pos_ = end + 2;
  try {
    return lists_->get(name);
  } catch (const WordListProblem& problem) {
    throw error_at(place_, open, problem.reason);
  }
}

struct BoxLine {
  Place place;
  Sequence parts;
};

// The box's non-blank lines, parsed; `source` names them.
std::vector<BoxLine> parse_box(std::string_view box_text, std::string_view source,
                               WordLists& lists) {
  std::vector<BoxLine> lines;
  const std::vector<std::string> texts = split_lines(box_text);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string line = trim(texts[i]);
    if (line.empty()) continue;
    Place place = std::string(source) + "第 " + std::to_string(i + 1) + " 行";
    Sequence parts = LineParser(line, place, &lists).parse();
    lines.push_back({std::move(place), std::move(parts)});
  }
  return lines;
}

// The extent of `lines` together, summed line by line before anything is expanded; past
// MAX_EXPANDED_PROMPTS, the prompts alone, as "more than allowed". Throws
// PromptTemplateError at the line where the bytes pass MAX_EXPANDED_BYTES, and, with
// `refuse_many`, where the prompts pass MAX_EXPANDED_PROMPTS.
Extent checked_extent(const std::vector<BoxLine>& lines, bool refuse_many) {
  Extent total{0, 0};
  for (const BoxLine& line : lines) {
    total = either(total, extent_of(line.parts));
    if (total.prompts > MAX_EXPANDED_PROMPTS) {
      // Too many already: the bytes of capped counts say nothing more.
      if (!refuse_many) return total;
      throw error_at(line.place, 1,
                     "展开后超过 " + std::to_string(MAX_EXPANDED_PROMPTS) + " 条提示词");
    }
    if (total.bytes > MAX_EXPANDED_BYTES) {
      throw error_at(line.place, 1,
                     "展开后的提示词共超过 " + std::to_string(MAX_EXPANDED_BYTES >> 20) + " MiB");
    }
  }
  return total;
}

}  // namespace

uint64_t count_prompt_templates(std::string_view box_text, const fs::path& wildcards_dir,
                                std::string_view source) {
  WordLists lists(wildcards_dir);
  return checked_extent(parse_box(box_text, source, lists), false).prompts;
}

std::vector<std::string> expand_prompt_templates(std::string_view box_text,
                                                 const fs::path& wildcards_dir,
                                                 std::string_view source) {
  WordLists lists(wildcards_dir);
  const std::vector<BoxLine> lines = parse_box(box_text, source, lists);
  std::vector<std::string> prompts;
  prompts.reserve(checked_extent(lines, true).prompts);
  for (const BoxLine& line : lines) {
    for (std::string& prompt : expand(line.parts)) {
      prompt = trim(prompt);
      if (prompt.empty()) throw error_at(line.place, 1, "展开后有空的提示词");
      prompts.push_back(std::move(prompt));
    }
  }
  return prompts;
}

}  // namespace marlowen
