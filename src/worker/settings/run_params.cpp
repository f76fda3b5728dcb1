/*
 * Turns typed field texts and JSON objects into tidied, checked settings. Field texts have
 * full-width forms folded and outer blanks stripped before strict number parsers see them. A JSON
 * object has its keys checked first, then its values copied into the record by reflection over the
 * described members; the record is tidied, given the prompts file's lines if it names one, tested
 * for a fault and, if asked, has its templates expanded. That order matters, since each step
 * relies on the form the one before leaves. Faults found in an object leave as ParamsFileError
 * with the key at fault.
 */
#include "worker/settings/run_params.h"

#include <algorithm>
#include <array>
#include <boost/describe/enumerators.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "common/text.h"
#include "library/postgres.h"
#include "worker/settings/prompt_template.h"
#include "worker/settings/prompts_file.h"
#include "worker/stop_wait.h"

namespace marlowen {
namespace {

// Full-width forms that a Chinese input method gives in a number field, and their ASCII.
struct FullWidthForm {
  // Compared byte for byte with UTF-8 input, so the table's literals must be compiled with UTF-8
  // as the literal encoding.
  std::string_view utf8;
  char ascii;
};
constexpr std::array<FullWidthForm, 16> FULL_WIDTH_FORMS = {{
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
    {"\uFF0E", '.'},  // the full-width point
    {"\u3002", '.'},  // the ideographic full stop, which some input methods give for "."
    {"\uFF1A", ':'},  // the full-width colon, in a time of day
}};

// `text` with full-width digits, signs, points and spaces in their ASCII form.
std::string fold_full_width(std::string_view text) {
  // Each pass consumes one table form or a single byte. Copying byte by byte keeps other
  // multi-byte characters whole, and no form can match in the middle of one, because UTF-8 lead
  // bytes differ from continuation bytes. "１２０" goes in as nine bytes and comes out as three.
  std::string folded;
  while (!text.empty()) {
    const auto form =
        std::find_if(FULL_WIDTH_FORMS.begin(), FULL_WIDTH_FORMS.end(),
                     [&](const FullWidthForm& f) { return text.starts_with(f.utf8); });
    if (form == FULL_WIDTH_FORMS.end()) {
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
  // The result is a view into the caller's text, so callers keep the folded string in a named
  // local for as long as they use the number.
  constexpr std::string_view BLANKS = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return text.substr(first, last - first + 1);
}

std::optional<int64_t> parse_plain_integer(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one leading plus is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "12.9" stops at the point without an error, while a value past 64 bits
  // is read to its end but sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal notation only: digits with an optional point and exponent; no "nan", "inf" or
// hexadecimal forms, which strtod would otherwise take.
bool is_decimal_notation(std::string_view text) {
  if (text.empty()) return false;
  size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool digits = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, digits = true;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      exp_digits = true;
    }
    if (!exp_digits) return false;
  }
  // Leftover characters refuse the text: "0x10" stops at the "x" with i at 1 of 4.
  return i == text.size();
}

// `value` cut toward zero; nothing when that does not fit in 64 bits.
std::optional<int64_t> whole_part(double value) {
  const double cut = std::trunc(value);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) return std::nullopt;
  // Converting a double outside the range is undefined behaviour, so the test must come first.
  // -2^63 itself fits and passes.
  return static_cast<int64_t>(cut);
}

namespace json = boost::json;

// A member's value from its JSON form. Each returns nothing on success and otherwise what
// the value should have been, or that it is out of range.
std::optional<std::string> read_member(const json::value& value, std::string& member) {
  if (!value.is_string()) return "应为文本";
  member = value.get_string();
  return std::nullopt;
}

std::optional<std::string> read_member(const json::value& value, bool& member) {
  // Strict on purpose of kind: 0, 1 and "true" in quotes are refused.
  if (!value.is_bool()) return "应为 true 或 false";
  member = value.get_bool();
  return std::nullopt;
}

std::optional<std::string> read_member(const json::value& value, double& member) {
  // Integers are numbers too, so 1 is taken as 1.0.
  if (!value.is_number()) return "应为数字";
  member = value.to_number<double>();
  return std::nullopt;
}

std::optional<std::string> read_member(const json::value& value, int64_t& member) {
  if (!value.is_number()) return "应为数字";
  // Stays empty when the number does not fit: 9223372036854775808 arrives unsigned and above
  // INT64_MAX, and 1e30 is turned down by whole_part. 12.9 gives 12.
  std::optional<int64_t> whole;
  if (value.is_int64()) whole = value.get_int64();
  if (value.is_double()) whole = whole_part(value.get_double());
  if (value.is_uint64() && value.get_uint64() <= uint64_t{INT64_MAX}) {
    whole = static_cast<int64_t>(value.get_uint64());
  }
  if (!whole) return "超出范围";
  member = *whole;
  return std::nullopt;
}

std::optional<std::string> read_member(const json::value& value, std::vector<std::string>& member) {
  const json::array* texts = value.if_array();
  if (texts == nullptr || !std::all_of(texts->begin(), texts->end(),
                                       [](const json::value& v) { return v.is_string(); })) {
    return "应为文本的数组";
  }
  // Every element is known to be text by now, so a refused array leaves the member as it was. An
  // empty array is accepted and empties the member.
  member.clear();
  for (const json::value& text : *texts) member.emplace_back(text.get_string());
  return std::nullopt;
}

// The modes' names as a sentence gives them: "fixed、cycle 或 random".
std::string prompt_mode_choices() {
  std::vector<std::string> names;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PromptMode>>(
      [&](auto mode) { names.push_back(prompt_mode_name(mode.value)); });
  std::string choices = names.front();
  for (size_t i = 1; i < names.size(); ++i) {
    choices += (i + 1 == names.size() ? " 或 " : "、") + names[i];
  }
  return choices;
}

std::optional<std::string> read_member(const json::value& value, PromptMode& member) {
  // A value that is no string becomes an empty optional, so it gets the same sentence as an
  // unknown name.
  const auto mode =
      value.is_string() ? prompt_mode_named(value.get_string()) : std::optional<PromptMode>();
  if (!mode) return "应为 " + prompt_mode_choices();
  member = *mode;
  return std::nullopt;
}

template <class Record>
using PublicMembers = boost::describe::describe_members<Record, boost::describe::mod_public>;

template <class Record>
bool is_member_name(std::string_view key) {
  // mp_for_each has no early exit, so the result is gathered over all the members.
  bool found = false;
  boost::mp11::mp_for_each<PublicMembers<Record>>(
      [&](auto member) { found = found || key == member.name; });
  return found;
}

// Throws ParamsFileError for the first key of `object` that `known` does not take.
template <class Known>
void refuse_unknown_keys(const json::object& object, Known known) {
  for (const auto& [key, value] : object) {
    if (!known(key)) {
      const std::string name(key.data(), key.size());
      throw ParamsFileError(name, "参数文件中有未知的键“" + name + "”。");
    }
  }
}

// Sets each member of `record` that `object` names to the key's value. Throws
// ParamsFileError for a value of another kind or out of range.
template <class Record>
void read_members(const json::object& object, Record& record) {
  // Members are visited in the order of their BOOST_DESCRIBE_STRUCT list, not the file's, so of
  // two bad values the one described first is reported. An absent key leaves the member's present
  // value, which is how defaults survive.
  boost::mp11::mp_for_each<PublicMembers<Record>>([&](auto member) {
    const json::value* value = object.if_contains(member.name);
    if (value == nullptr) return;
    if (const auto wrong = read_member(*value, record.*member.pointer)) {
      throw ParamsFileError(member.name, "参数“" + std::string(member.name) + "”" + *wrong +
                                             "，文件中是 " + json::serialize(*value) + "。");
    }
  });
}

// The prompt list as a box's text: one line each.
std::string prompt_box(const std::vector<std::string>& prompts) {
  // An entry that holds a line break becomes several lines: {"a\nb", "c"} ends up as three prompts
  // once parse_prompts has split the box.
  std::string box;
  for (const std::string& prompt : prompts) box += prompt + '\n';
  return box;
}

// The text of the file that `params.prompts_file` names, whose lines are the prompts in
// place of the list.
std::string read_prompts_of_file(const RunParams& params, const json::object& object) {
  // The object is asked, not the record: params.prompts holds the default prompt even when the key
  // is absent.
  if (object.contains("prompts")) {
    throw ParamsFileError("prompts_file", "参数“prompts_file”：不能与“prompts”同时给出。");
  }
  try {
    return read_prompts_file(params.prompts_file);
  } catch (const PromptsFileError& e) {
    throw ParamsFileError("prompts_file", "参数“prompts_file”：" + std::string(e.what()),
                          e.may_pass());
  }
}

// The prompts that the templates of `params` stand for: the prompts file's lines, named
// by the file's own line numbers, or the list's.
std::vector<std::string> expanded_prompts(const RunParams& params, const std::string& file_text) {
  // The file's text is passed on as read, blank lines included, so the line numbers in errors
  // match the file. The list has been tidied already, so its numbers count the entries that are
  // left.
  const bool from_file = !params.prompts_file.empty();
  const char* key = from_file ? "prompts_file" : "prompts";
  try {
    if (from_file) {
      return expand_prompt_templates(file_text, WILDCARDS_DIR,
                                     "提示词文件 " + params.prompts_file + " ");
    }
    return expand_prompt_templates(prompt_box(params.prompts), WILDCARDS_DIR);
  } catch (const PromptTemplateError& e) {
    throw ParamsFileError(key, "参数“" + std::string(key) + "”：" + e.what());
  }
}

// The run's record from the RunParams keys of `object`, tidied. Throws ParamsFileError
// for a value read_members refuses and for a record with a fault.
RunParams checked_run_params(const json::object& object) {
  RunParams params;
  read_members(object, params);
  // Trims prompts_file before it is tested below, so a path of blanks counts as none.
  tidy_run_params(params);
  std::string file_text;
  if (!params.prompts_file.empty()) {
    file_text = read_prompts_of_file(params, object);
    // The whole file stands as one entry for a moment; the second tidying splits it into trimmed
    // lines and drops the blank ones. file_text keeps the untouched text for expanded_prompts.
    params.prompts = {file_text};
    tidy_run_params(params);
  }
  if (const auto fault = run_params_fault(params)) {
    throw ParamsFileError(fault->member,
                          "参数“" + std::string(fault->member) + "”：" + fault->text);
  }
  // Last, so templates are expanded only for a record that could start a run. Without the flag the
  // tidied lines are the prompts, braces and all.
  if (params.expand_templates) params.prompts = expanded_prompts(params, file_text);
  return params;
}

}  // namespace

// Boost.JSON finds this pair by argument-dependent lookup when it converts a RunParams, so both
// must stay in PromptMode's namespace.
void tag_invoke(const json::value_from_tag&, json::value& value, PromptMode mode) {
  value = prompt_mode_name(mode);
}

PromptMode tag_invoke(const json::value_to_tag<PromptMode>&, const json::value& value) {
  if (const json::string* name = value.if_string()) {
    if (const auto mode = prompt_mode_named(*name)) return *mode;
  }
  throw std::invalid_argument("not a prompt mode: " + json::serialize(value));
}

std::ostream& operator<<(std::ostream& out, const RunParams& params) {
  return out << json::serialize(json::value_from(params));
}

// The base is initialised before field_, so the message has copied the label by the time it is
// moved from.
FieldError::FieldError(std::string field, std::string_view text)
    : std::runtime_error(field + " \"" + std::string(text) + "\" 不是数字"),
      field_(std::move(field)) {}

std::optional<double> parse_real(std::string_view text) {
  const std::string folded = fold_full_width(text);
  const std::string_view number = strip_ascii_blanks(folded);
  if (!is_decimal_notation(number)) return std::nullopt;
  // strtod needs a terminating null, which a view does not promise.
  const std::string copy(number);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The notation check lets "1e999" through; strtod makes it infinity, which is refused here.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_whole_number(std::string_view text) {
  const std::string folded = fold_full_width(text);
  const std::string_view number = strip_ascii_blanks(folded);
  // Plain integers go first to stay exact: 9007199254740993 read as a double would become
  // 9007199254740992. An integer past 64 bits fails here, and whole_part then refuses it as well.
  if (const auto whole = parse_plain_integer(number)) return whole;
  const auto real = parse_real(number);
  if (!real) return std::nullopt;
  return whole_part(*real);
}

std::vector<std::string> parse_prompts(std::string_view box_text) {
  std::vector<std::string> prompts;
  for (const std::string& line : split_lines(trim(box_text))) {
    std::string prompt = trim(line);
    if (!prompt.empty()) prompts.push_back(std::move(prompt));
  }
  // Keeps the list from ever being empty, which run_params_fault relies on when it looks at the
  // first prompt.
  if (prompts.empty()) prompts.emplace_back();
  return prompts;
}

double clamp_aspect_tol(double tol) {
  return std::clamp(tol, MIN_ASPECT_TOL, MAX_ASPECT_TOL);
}

int64_t whole_number_field(std::string_view text, const char* label) {
  const auto value = parse_whole_number(text);
  // The error quotes the text as typed, before any folding.
  if (!value) throw FieldError(label, text);
  return *value;
}

// Tidying a tidied record changes nothing, so checked_run_params may call this twice.
void tidy_run_params(RunParams& params) {
  params.start_url = trim(params.start_url);
  params.output_dir = trim(params.output_dir);
  params.page_profile = trim(params.page_profile);
  params.prompts_file = trim(params.prompts_file);
  params.library_url = trim(params.library_url);
  params.quota_resume_at = trim(params.quota_resume_at);
  params.prompts = parse_prompts(prompt_box(params.prompts));
  params.aspect_tol = clamp_aspect_tol(params.aspect_tol);
  params.concurrency = std::max<int64_t>(1, params.concurrency);
}

std::optional<RunParamsFault> run_params_fault(const RunParams& params) {
  if (!params.start_url.starts_with("http")) return RunParamsFault{"start_url", "聊天地址不正确。"};
  // Needs a tidied record: front() on an empty list is undefined, and parse_prompts leaves one
  // empty text when there is no prompt.
  if (params.prompts.front().empty()) return RunParamsFault{"prompts", "请填写至少一个提示词。"};
  if (params.target_per_prompt < 0) {
    return RunParamsFault{"target_per_prompt", "每条目标张数不能是负数（0 表示不设目标）。"};
  }
  if (!params.library_url.empty()) {
    if (const std::string problem = library_url_problem(params.library_url); !problem.empty()) {
      return RunParamsFault{"library_url", problem + "。"};
    }
  }
  if (!params.quota_resume_at.empty() && !parse_clock_time(params.quota_resume_at)) {
    return RunParamsFault{"quota_resume_at", "次数用完后恢复的时间应写成“时:分”，如 00:10。"};
  }
  // An empty list means no command, so it must be ruled out before front() is read.
  if (!params.notify_command.empty() && params.notify_command.front().empty()) {
    return RunParamsFault{"notify_command", "通知命令的第一项应为要运行的程序。"};
  }
  return std::nullopt;
}

std::optional<ClockTime> parse_clock_time(std::string_view text) {
  const std::string folded = fold_full_width(text);
  const std::string_view clock = strip_ascii_blanks(folded);
  const size_t colon = clock.find(':');
  // One or two characters before the colon and exactly two after it: "7:05" has its colon at 1 and
  // a size of 4, while "7:5" is refused.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || clock.size() != colon + 3) {
    return std::nullopt;
  }
  const auto hour = parse_plain_integer(clock.substr(0, colon));
  const auto minute = parse_plain_integer(clock.substr(colon + 1));
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  // The digit tests catch the signs that parse_plain_integer takes: "+7:05" has the right shape
  // and would otherwise pass as 7:05, and a minute of "-5" is not above 59.
  if (!hour || !minute || !digits(clock.substr(0, colon)) || !digits(clock.substr(colon + 1)) ||
      *hour > 23 || *minute > 59) {
    return std::nullopt;
  }
  return ClockTime{static_cast<int>(*hour), static_cast<int>(*minute)};
}

ParamsFileError::ParamsFileError(std::string key, const std::string& text, bool may_pass)
    : std::runtime_error(text), key_(std::move(key)), may_pass_(may_pass) {}

RunParams run_params_from_json(const json::object& object) {
  // Comes before any value is read, so a misspelt key is reported instead of quietly leaving its
  // member at the default.
  refuse_unknown_keys(object, is_member_name<RunParams>);
  return checked_run_params(object);
}

RunnerParamsFile runner_params_from_json(const json::object& object) {
  refuse_unknown_keys(object, [](std::string_view key) {
    return is_member_name<RunParams>(key) || is_member_name<RunnerParams>(key);
  });
  // Calls checked_run_params directly, because run_params_from_json would refuse the runner's own
  // keys. Each read_members pass over the object picks out just its own record's members.
  RunnerParamsFile file{checked_run_params(object), {}};
  RunnerParams& runner = file.runner;
  read_members(object, runner);
  runner.restart_delay = std::clamp<int64_t>(runner.restart_delay, 0, LONGEST_WAIT_SEC);
  runner.status_file = trim(runner.status_file);
  // An absent key keeps the default path, so this is reached with an empty path only when the file
  // gives one that is empty or blank.
  if (runner.status_file.empty()) {
    throw ParamsFileError("status_file", "参数“status_file”：状态文件的路径不能为空。");
  }
  return file;
}

}  // namespace marlowen
