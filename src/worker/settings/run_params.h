// The record of one run's settings, its defaults, and the conversions that turn the
// panel's field texts, or a parameter file's JSON, into it; and the headless runner's own
// settings, which its parameter file holds beside the run's.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "worker/settings/prompt_order.h"

namespace marlowen {

inline constexpr const char* DEFAULT_START_URL = "https://www.doubao.com/chat/";
// Made absolute against the working folder when the window opens.
inline constexpr const char* DEFAULT_OUTPUT_DIR = "outputs";
inline constexpr int64_t DEFAULT_WAIT_AFTER_SUBMIT_SEC = 120;
inline constexpr int64_t DEFAULT_LOOP_INTERVAL_SEC = 180;
inline constexpr int64_t DEFAULT_MAX_ROUNDS = 0;
inline constexpr int64_t DEFAULT_MAX_SAVE_COUNT_PER_ROUND = 100;
inline constexpr int64_t DEFAULT_CONCURRENCY = 1;
inline constexpr bool DEFAULT_AUTORESTART = true;
inline constexpr int64_t DEFAULT_RESTART_DELAY = 10;
inline constexpr PromptMode DEFAULT_MODE = PromptMode::kFixed;
inline constexpr bool DEFAULT_ENABLE_916 = true;
inline constexpr bool DEFAULT_REQUIRE_916_PORTRAIT = true;
inline constexpr bool DEFAULT_ENABLE_43 = false;
inline constexpr double DEFAULT_ASPECT_TOL = 0.03;
// Pictures already in the output folder's library count as saved in every new attempt.
inline constexpr bool DEFAULT_LIBRARY_DEDUPE = true;
// Prompt lines are taken as they are written unless the user asks for templates.
inline constexpr bool DEFAULT_EXPAND_TEMPLATES = false;
// Pictures the chat shows small are opened for their larger copies.
inline constexpr bool DEFAULT_OPEN_PICTURES = true;
// No target per prompt: the rounds go on until the round limit or a Stop.
inline constexpr int64_t DEFAULT_TARGET_PER_PROMPT = 0;
// A page that wants a person (a sign-in wall, a verification) is looked at this often, in
// seconds, while the run waits for it to go.
inline constexpr int64_t DEFAULT_PERSON_CHECK_INTERVAL = 60;
// A page that asks the run to slow down: every tab waits this long, in seconds, doubling at
// each further refusal up to DEFAULT_BACKOFF_MAX (an hour: a refusal longer than that is a
// used-up quota, which waits for quota_resume_at).
inline constexpr int64_t DEFAULT_BACKOFF_FIRST = 120;
inline constexpr int64_t DEFAULT_BACKOFF_MAX = 3600;
// A used-up quota renews at this local time ("HH:MM"), with ten minutes' grace after
// midnight; empty: a used-up quota waits backoff_max.
inline constexpr const char* DEFAULT_QUOTA_RESUME_AT = "00:10";
// The bounds the tolerance is clamped into (wider than the field's label suggests).
inline constexpr double MIN_ASPECT_TOL = 0.005;
inline constexpr double MAX_ASPECT_TOL = 0.2;
inline constexpr const char* DEFAULT_PROMPT =
    "画10张动漫图，要求每一张都独一无二，不能重复，不能带武器不能有烟，必须原创，不能统一风格，"
    "不能违法国家法律，确保原创性，一切随机，比例 「9:16」";

// One run's parameters: made once per Start and only read afterwards.
struct RunParams {
  std::string start_url = DEFAULT_START_URL;
  std::string output_dir = DEFAULT_OUTPUT_DIR;
  int64_t wait_after_submit = DEFAULT_WAIT_AFTER_SUBMIT_SEC;
  int64_t interval = DEFAULT_LOOP_INTERVAL_SEC;
  int64_t max_rounds = DEFAULT_MAX_ROUNDS;
  int64_t max_save_per_round = DEFAULT_MAX_SAVE_COUNT_PER_ROUND;
  int64_t concurrency = DEFAULT_CONCURRENCY;
  PromptMode mode = DEFAULT_MODE;  // in JSON its name, prompt_mode_name
  std::vector<std::string> prompts{DEFAULT_PROMPT};
  // True: `prompts` are templates (prompt_template.h), which Start expands once into the
  // prompts the rounds take.
  bool expand_templates = DEFAULT_EXPAND_TEMPLATES;
  // A text file of prompts, one per line, relative to the working folder, read once at
  // Start in place of `prompts` (the runner's key; the window loads such a file into its
  // box instead). Empty: none.
  std::string prompts_file;
  // Above 0: the pictures wanted of each prompt (see prompt_plan.h); a prompt that has
  // them takes no more rounds, and the run ends once every prompt has them. 0: none.
  int64_t target_per_prompt = DEFAULT_TARGET_PER_PROMPT;
  bool enable_916 = DEFAULT_ENABLE_916;
  bool require_916_portrait = DEFAULT_REQUIRE_916_PORTRAIT;
  bool enable_43 = DEFAULT_ENABLE_43;
  double aspect_tol = DEFAULT_ASPECT_TOL;
  // True: a copy of a picture the library already holds is not saved again, and a larger
  // copy upgrades the library's file. False: only this attempt's pictures count.
  bool library_dedupe = DEFAULT_LIBRARY_DEDUPE;
  // The PostgreSQL database (a libpq connection string, without password) whose library
  // the programs of several computers share; empty: the output folder's own library file.
  std::string library_url;
  // The page profile file (see page_profile.h), relative to the working folder; empty:
  // the built-in profile.
  std::string page_profile;
  // True: a round opens the pictures the chat shows small, so that the page loads their
  // larger copies (picture_opening.h).
  bool open_pictures = DEFAULT_OPEN_PICTURES;
  // How the run answers a page that wants a person or wants it to slow down (see
  // page_pause.h): seconds between looks at a page that wants a person; the first wait
  // after a refusal and the longest; the local time ("HH:MM") a used-up quota renews at.
  int64_t person_check_interval = DEFAULT_PERSON_CHECK_INTERVAL;
  int64_t backoff_first = DEFAULT_BACKOFF_FIRST;
  int64_t backoff_max = DEFAULT_BACKOFF_MAX;
  std::string quota_resume_at = DEFAULT_QUOTA_RESUME_AT;
  // A program and its arguments (never a shell line) run when the run needs a person,
  // waits for a used-up quota, ends or fails for good, with the event as one JSON object
  // on its standard input (see run_notices.h). Empty: none.
  std::vector<std::string> notify_command;

  bool operator==(const RunParams&) const = default;
};

// The members by name: Boost.JSON converts a record to and from an object with these keys
// (value_from, value_to), and run-worker's parameter file uses them.
BOOST_DESCRIBE_STRUCT(RunParams, (),
                      (start_url, output_dir, wait_after_submit, interval, max_rounds,
                       max_save_per_round, concurrency, mode, prompts, expand_templates,
                       prompts_file, target_per_prompt, enable_916, require_916_portrait, enable_43,
                       aspect_tol, library_dedupe, library_url, page_profile, open_pictures,
                       person_check_interval, backoff_first, backoff_max, quota_resume_at,
                       notify_command))

// A prompt mode in JSON: its name (prompt_mode_name). Reading anything else throws
// std::invalid_argument.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& value, PromptMode mode);
PromptMode tag_invoke(const boost::json::value_to_tag<PromptMode>&,
                      const boost::json::value& value);

// The record as one line of JSON, for test messages and debugging.
std::ostream& operator<<(std::ostream& out, const RunParams& params);

// A local time of day, as quota_resume_at gives it.
struct ClockTime {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  bool operator==(const ClockTime&) const = default;
};
// "HH:MM" (one or two digits for the hour, full-width forms and blanks around allowed) as
// a ClockTime; nothing for anything else.
std::optional<ClockTime> parse_clock_time(std::string_view text);

// A field that holds no number. `field()` is the field's label as the panel shows it.
class FieldError : public std::runtime_error {
 public:
  FieldError(std::string field, std::string_view text);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Labels of the number fields, used in FieldError.
inline constexpr const char* LABEL_WAIT_AFTER_SUBMIT = "每轮抓图等待(秒):";
inline constexpr const char* LABEL_INTERVAL = "轮间隔(秒):";
inline constexpr const char* LABEL_MAX_ROUNDS = "最多轮数(0不限,总计):";
inline constexpr const char* LABEL_MAX_SAVE_PER_ROUND = "每轮保存上限:";
inline constexpr const char* LABEL_CONCURRENCY = "并行页签数:";
inline constexpr const char* LABEL_ASPECT_TOL = "容差(0.01~0.10):";
inline constexpr const char* LABEL_RESTART_DELAY = "重启间隔(秒):";
inline constexpr const char* LABEL_TARGET_PER_PROMPT = "每条目标张数:";

// Both parsers take full-width digits, signs and ideographic spaces as their ASCII forms,
// and the full-width point "．" and the ideographic full stop "。" as the decimal point
// ("１２０" is 120, "－５" is -5, "０．０３" and "0。03" are 0.03).
//
// A whole number: blanks around it allowed; a plain integer, else a decimal number cut
// toward zero ("12.9" gives 12, "-0.5" gives 0). Nothing for anything else, for "nan" and
// "inf", and for a value outside the 64-bit range.
std::optional<int64_t> parse_whole_number(std::string_view text);
// A finite real number, blanks around it allowed; nothing otherwise.
std::optional<double> parse_real(std::string_view text);

// The prompt box's lines, trimmed, blank ones dropped; one empty text when none is left.
std::vector<std::string> parse_prompts(std::string_view box_text);
// The tolerance clamped into [MIN_ASPECT_TOL, MAX_ASPECT_TOL].
double clamp_aspect_tol(double tol);

// The whole-number conversion of a field; throws FieldError naming `label` on failure.
int64_t whole_number_field(std::string_view text, const char* label);

// Brings a record to the form every run gets, whoever made it: address, folder and page
// profile trimmed, the prompts' lines as parse_prompts takes the box's, the tolerance clamped, at
// least one tab. Never fails.
void tidy_run_params(RunParams& params);

// Why a tidied record cannot start a run: the member at fault and the sentence that says
// so, as the window shows it.
struct RunParamsFault {
  const char* member;
  std::string text;
};
// The first fault of `params`: an address that does not start with "http", no prompt, a
// negative target per prompt, a shared library's address that library_url_problem
// refuses, a quota time that is neither empty nor "HH:MM", a notify command whose program
// is empty.
// Nothing when the record can start a run. Never fails.
std::optional<RunParamsFault> run_params_fault(const RunParams& params);

// A parameter file that cannot make a run. `key()` is the key at fault; what() says what
// is wrong with it, in a sentence that names it. `may_pass()`: the fault is no content
// of the user's but a file it names that cannot be read now (see PromptsFileError).
class ParamsFileError : public std::runtime_error {
 public:
  ParamsFileError(std::string key, const std::string& text, bool may_pass = false);
  const std::string& key() const { return key_; }
  bool may_pass() const { return may_pass_; }

 private:
  std::string key_;
  bool may_pass_;
};

// The record a parameter file's object describes: each key a member's name, each value of
// the member's kind (a number for a whole-number member is cut toward zero, as the window
// cuts its fields); a missing key keeps its default. Tidied as the window's records are.
// With "prompts_file", the prompts are that file's lines (read_prompts_file), and the key
// "prompts" must be left out. With "expand_templates", the prompts are expanded as the window
// expands its box, each entry of the list a line. Throws ParamsFileError for an unknown key, a
// value of another kind, a number outside the 64-bit range, a record with a fault
// (run_params_fault), a prompts file beside "prompts" or one that cannot be read, and prompts whose
// templates cannot be expanded.
RunParams run_params_from_json(const boost::json::object& object);

// A parameter file without "auto_restart" runs one attempt, as the runner always did.
inline constexpr bool DEFAULT_RUNNER_AUTORESTART = false;
// The runner's status file, relative to the working folder: beside the window's logs.
inline constexpr const char* DEFAULT_STATUS_FILE = "logs/marlowen-run.status.json";

// The headless runner's own settings. They live beside RunParams, not in it: the window
// keeps its restart settings in fields of its own and has no status file, so its record
// stays as it is.
struct RunnerParams {
  bool auto_restart = DEFAULT_RUNNER_AUTORESTART;
  int64_t restart_delay = DEFAULT_RESTART_DELAY;  // seconds, within [0, LONGEST_WAIT_SEC]
  std::string status_file = DEFAULT_STATUS_FILE;  // never empty

  bool operator==(const RunnerParams&) const = default;
};

BOOST_DESCRIBE_STRUCT(RunnerParams, (), (auto_restart, restart_delay, status_file))

// What a runner's parameter file holds: the run's record and the runner's settings.
struct RunnerParamsFile {
  RunParams run;
  RunnerParams runner;
};

// The records a runner's parameter file's object describes: each key a member of
// RunParams or of RunnerParams, read and checked as run_params_from_json reads and checks
// them; the restart delay clamped into [0, LONGEST_WAIT_SEC] as the window clamps its
// field, the status file's path trimmed. Throws ParamsFileError as run_params_from_json
// does, and for an empty status file path.
RunnerParamsFile runner_params_from_json(const boost::json::object& object);

}  // namespace marlowen
