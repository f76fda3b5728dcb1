/*
 * Reads the text of a run's input fields into RunParams. A number passes through three steps:
 * full-width characters become ASCII, outer blanks go, and the rest must be a number to its last
 * character. The parsers return nothing for bad text; whole_number_field and collect_run_params
 * turn that into a FieldError carrying the field's label, so the caller gets a complete record or
 * an exception. Of the numbers, the aspect tolerance and the concurrency alone are brought within
 * limits here.
 */
#include "worker/run_params.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace marlowen {
namespace {

// Full-width forms that a Chinese input method gives in a number field, and their ASCII.
struct FullWidthForm {
  std::string_view utf8;
  char ascii;
};
constexpr std::array<FullWidthForm, 13> kFullWidthForms = {{
    {"\uFF10", '0'},
    {"\uFF11", '1'},
    {"\uFF12", '2'},
    {"\uFF13", '3'},
    {"\uFF14", '4'},
    {"\uFF15", '5'},
    {"\uFF16", '6'},
    {"\uFF17", '7'},
    {"\uFF18", '8'},
    {"\uFF19", '9'},
    {"\uFF0B", '+'},
    {"\uFF0D", '-'},
    {"\u3000", ' '},  // the ideographic space
}};

// `text` with full-width digits, signs and spaces in their ASCII form.
std::string fold_full_width(std::string_view text) {
  std::string folded;
  while (!text.empty()) {
    const auto form =
        std::find_if(kFullWidthForms.begin(), kFullWidthForms.end(),
                     [&](const FullWidthForm& f) { return text.starts_with(f.utf8); });
    if (form == kFullWidthForms.end()) {
      // Other text is copied a byte at a time. This cannot produce a false match, since every
      // table entry starts with a UTF-8 lead byte, which never occurs inside another character.
      folded += text.front();
      text.remove_prefix(1);
    } else {
      folded += form->ascii;
      text.remove_prefix(form->utf8.size());
    }
  }
  return folded;
}

// Blanks around a number; the number itself must be ASCII once folded.
std::string_view strip_ascii_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  // Text made of blanks alone ends here; substr would throw with npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<int64_t> parse_plain_integer(std::string_view text) {
  // from_chars reads a minus sign but refuses a plus, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow sets ec, and a tail that is no digit leaves end short of the text: "12.5" stops at
  // the point and is refused, which sends parse_whole_number on to parse_real.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal notation only: digits with an optional point and exponent; no "nan", "inf" or
// hexadecimal forms, which strtod would otherwise take.
bool is_decimal_notation(std::string_view text) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Shared by both sides of the point: ".5" and "5." pass, "." alone does not.
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      exp_digits = true;
    }
    // An exponent mark needs digits after it: "1e3" passes, "1e" and "1e+" do not.
    if (!exp_digits) return false;
  }
  return i == text.size();
}

}  // namespace

// The base is built before field_, so the message copies the name before it is moved away.
FieldError::FieldError(std::string field, std::string_view text)
    : std::runtime_error(field + " \"" + std::string(text) + "\" 不是数字"),
      field_(std::move(field)) {}

std::optional<double> parse_real(std::string_view text) {
  const std::string folded = fold_full_width(text);
  const std::string_view number = strip_ascii_blanks(folded);
  if (!is_decimal_notation(number)) return std::nullopt;
  // strtod needs a terminating null, which a view into part of folded does not promise.
  const std::string copy(number);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // An overflow such as "1e999" comes back as infinity and is refused.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_whole_number(std::string_view text) {
  const std::string folded = fold_full_width(text);
  const std::string_view number = strip_ascii_blanks(folded);
  // Tried first because a double holds every whole number only up to 2^53: 9007199254740993 would
  // lose its last unit on the way through parse_real.
  if (const auto whole = parse_plain_integer(number)) return whole;
  const auto real = parse_real(number);
  if (!real) return std::nullopt;
  // Cuts toward zero: "12.9" gives 12 and "-0.5" gives 0.
  const double cut = std::trunc(*real);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(cut);
}

std::vector<std::string> parse_prompts(std::string_view box_text) {
  std::vector<std::string> prompts;
  for (const std::string& line : split_lines(trim(box_text))) {
    std::string prompt = trim(line);
    if (!prompt.empty()) prompts.push_back(std::move(prompt));
  }
  // The list is never returned empty: a blank box gives one empty prompt.
  if (prompts.empty()) prompts.emplace_back();
  return prompts;
}

double clamp_aspect_tol(double tol) {
  return std::clamp(tol, MIN_ASPECT_TOL, MAX_ASPECT_TOL);
}

int64_t whole_number_field(std::string_view text, const char* label) {
  const auto value = parse_whole_number(text);
  if (!value) throw FieldError(label, text);
  return *value;
}

RunParams collect_run_params(const PanelFields& fields) {
  RunParams params;
  params.prompts = parse_prompts(fields.prompts_text);
  // The first bad field throws, so with several bad ones the user hears of this one before the
  // others.
  const auto tol = parse_real(fields.aspect_tol);
  if (!tol) throw FieldError(LABEL_ASPECT_TOL, fields.aspect_tol);
  params.aspect_tol = clamp_aspect_tol(*tol);
  params.start_url = trim(fields.start_url);
  params.output_dir = trim(fields.output_dir);
  params.wait_after_submit = whole_number_field(fields.wait_after_submit, LABEL_WAIT_AFTER_SUBMIT);
  params.interval = whole_number_field(fields.interval, LABEL_INTERVAL);
  params.max_rounds = whole_number_field(fields.max_rounds, LABEL_MAX_ROUNDS);
  params.max_save_per_round =
      whole_number_field(fields.max_save_per_round, LABEL_MAX_SAVE_PER_ROUND);
  // Zero and negative counts become 1. The type is spelled out because std::max cannot deduce one
  // from an int and an int64_t.
  params.concurrency =
      std::max<int64_t>(1, whole_number_field(fields.concurrency, LABEL_CONCURRENCY));
  params.mode = fields.mode;
  params.enable_916 = fields.enable_916;
  params.require_916_portrait = fields.require_916_portrait;
  params.enable_43 = fields.enable_43;
  params.library_dedupe = fields.library_dedupe;
  return params;
}

}  // namespace marlowen
