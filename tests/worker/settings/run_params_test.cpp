#include "worker/settings/run_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/describe/members.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <filesystem>
#include <fstream>

#include "worker/stop_wait.h"

namespace marlowen {
namespace {

using Strings = std::vector<std::string>;

TEST(ParsePromptsTest, KeepsTrimmedNonBlankLinesInOrder) {
  const struct {
    std::string box;
    Strings prompts;
  } cases[] = {
      {" a \n\n b", {"a", "b"}},
      {"\u3000\u3000\nx", {"x"}},
      {"", {""}},
      {"  \n \t\n", {""}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"a\x1c"
       "b\x1d"
       "c\x1e"
       "d",
       {"a", "b", "c", "d"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"\u00a0a\u00a0\n\u3000b\u3000", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prompts(c.box), c.prompts) << c.box;
}

TEST(ParseWholeNumberTest, TakesIntegersAndCutsDecimalsTowardZero) {
  const struct {
    std::string text;
    std::optional<int64_t> value;
  } cases[] = {
      {"120", 120},
      {" -5 ", -5},
      {"+7", 7},
      {"12.7", 12},
      {"12.9", 12},
      {"-0.5", 0},
      {"-3.9", -3},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"12s", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1e30", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
      // full-width digits, signs and spaces, as an input method gives them
      {"１２０", 120},
      {"－５", -5},
      {"＋７", 7},
      {"\u3000１２．", 12},
      {"１２．９", 12},
      {"12。9", 12},
      {"－０．５", 0},
      {"１。。２", std::nullopt},
      {"１．２．３", std::nullopt},
      {"１２.７", 12},
      {"\u3000３０\u3000", 30},
      {"１ｅ３", std::nullopt},
      {"１e３", 1000},
      {"－－１", std::nullopt},
      {"１２０s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

TEST(ParseRealTest, TakesDecimalNumbersWithEitherPoint) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"0.03", 0.03},
      {" -2.5 ", -2.5},
      {"1e-2", 0.01},
      {"7", 7.0},
      {"０．０３", 0.03},
      {"0。03", 0.03},
      {"０。０３", 0.03},
      {"．５", 0.5},
      {"\u3000０．１\u3000", 0.1},
      {"0,03", std::nullopt},
      {"．", std::nullopt},
      {"0．0．3", std::nullopt},
      {"0.03。", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_real(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value) << c.text;
    }
  }
}

TEST(ClampAspectTolTest, ClampsIntoItsBounds) {
  const struct {
    double in, out;
  } cases[] = {{0.001, 0.005}, {0.5, 0.2}, {0.15, 0.15}, {0.03, 0.03}, {-1, 0.005}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clamp_aspect_tol(c.in), c.out) << c.in;
}

TEST(RunParamsFaultTest, NamesTheMemberThatKeepsARunFromStarting) {
  const struct {
    const char* url;
    Strings prompts;
    const char* library_url;
    const char* member;  // null: no fault
  } cases[] = {
      {"http://127.0.0.1/chat/", {"a"}, "", nullptr},
      {"httpanything", {"a"}, "", nullptr},
      {"HTTP://x/", {"a"}, "", "start_url"},
      {"ftp://x", {""}, "", "start_url"},  // the address is looked at first
      {"https://x/", {""}, "", "prompts"},
      {"https://x/", {"a"}, "host=/run/pg dbname=pictures", nullptr},
      {"https://x/", {"a"}, "postgresql://shared@db.lan/pictures", nullptr},
      // A password would be kept in the settings file and shown in messages.
      {"https://x/", {"a"}, "host=db.lan password=s3cret", "library_url"},
      {"https://x/", {"a"}, "postgresql://me:s3cret@db.lan/pictures", "library_url"},
      {"https://x/", {"a"}, "dbname='pictures", "library_url"},
  };
  for (const auto& c : cases) {
    RunParams p;
    p.start_url = c.url;
    p.prompts = c.prompts;
    p.library_url = c.library_url;
    const auto fault = run_params_fault(p);
    EXPECT_EQ(fault ? std::string(fault->member) : "", c.member ? c.member : "") << c.library_url;
    if (fault) {
      EXPECT_EQ(fault->text.find("s3cret"), std::string::npos) << fault->text;
    }
  }
}

namespace json = boost::json;

// The record a parameter file's text makes; fails the test when it is refused.
RunParams from_json_text(const std::string& text) {
  return run_params_from_json(json::parse(text).as_object());
}

// A record goes to JSON and back unchanged, both through Boost.JSON's own conversion and
// through the parameter file's reader.
TEST(RunParamsFromJsonTest, ARecordRoundTrips) {
  RunParams p;
  p.start_url = "http://127.0.0.1:1/chat/";
  p.output_dir = "/tmp/out";
  p.wait_after_submit = 7;
  p.interval = -1;
  p.max_rounds = 3;
  p.max_save_per_round = 0;
  p.concurrency = 4;
  p.mode = PromptMode::kCycle;
  p.prompts = {"一", "二"};
  p.enable_916 = false;
  p.require_916_portrait = false;
  p.enable_43 = true;
  p.aspect_tol = 0.125;
  p.library_dedupe = false;
  p.library_url = "host=/run/pg dbname=pictures";
  p.page_profile = "profiles/page.json";
  p.expand_templates = true;  // plain lines expand to themselves
  p.target_per_prompt = 5;
  p.person_check_interval = 30;
  p.backoff_first = 60;
  p.backoff_max = 600;
  p.quota_resume_at = "07:30";
  p.notify_command = {"/usr/bin/notify", "--to", "phone"};
  const json::value value = json::value_from(p);
  // Every member is written, each under its own key.
  using Members = boost::describe::describe_members<RunParams, boost::describe::mod_public>;
  EXPECT_EQ(value.as_object().size(), boost::mp11::mp_size<Members>::value);
  EXPECT_EQ(json::value_to<RunParams>(value), p);
  EXPECT_EQ(run_params_from_json(value.as_object()), p);
}

// Missing keys keep their defaults; what the window mends, the file's reader mends alike.
TEST(RunParamsFromJsonTest, TidiesAsTheWindowDoes) {
  const RunParams defaults;
  EXPECT_EQ(from_json_text("{}"), defaults);
  const RunParams p = from_json_text(R"({
      "start_url": "  http://x/  ", "output_dir": " out ", "wait_after_submit": 12.7,
      "interval": 0, "max_rounds": -3.9, "concurrency": 0, "aspect_tol": 0.5,
      "prompts": ["  a ", "", "b\nc", "\u3000"]})");
  EXPECT_EQ(p.start_url, "http://x/");
  EXPECT_EQ(p.output_dir, "out");
  EXPECT_EQ(p.wait_after_submit, 12);
  EXPECT_EQ(p.interval, 0);
  EXPECT_EQ(p.max_rounds, -3);
  EXPECT_EQ(p.concurrency, 1);
  EXPECT_DOUBLE_EQ(p.aspect_tol, MAX_ASPECT_TOL);
  EXPECT_EQ(p.prompts, (Strings{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(from_json_text(R"({"aspect_tol": 0})").aspect_tol, MIN_ASPECT_TOL);
  EXPECT_EQ(from_json_text(R"({"max_rounds": 9223372036854775807})").max_rounds, INT64_MAX);
}

// With "expand_templates", each entry of the list is a line of templates, expanded once
// when the file is read; a fault names the entry and the column.
TEST(RunParamsFromJsonTest, ExpandsTemplatesWhenAsked) {
  EXPECT_EQ(from_json_text(R"({"expand_templates": true, "prompts": ["{a|b}c", "", "d"]})").prompts,
            (Strings{"ac", "bc", "d"}));
  EXPECT_EQ(from_json_text(R"({"prompts": ["{a|b}c"]})").prompts, Strings{"{a|b}c"});
  try {
    from_json_text(R"({"expand_templates": true, "prompts": ["x", "{a"]})");
    ADD_FAILURE() << "accepted an unclosed brace";
  } catch (const ParamsFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "参数“prompts”：提示词第 2 行第 1 列：花括号没有闭合（写 \\{ 表示它本身）");
  }
}

// With "prompts_file", the prompts are the file's lines, read when the file is read; the
// file may not stand beside "prompts", and one that cannot be read, or whose template is
// malformed, is named, with the line of the file. A file that is missing now may be there
// later (a share not yet mounted); one that holds no text is the user's to mend.
TEST(RunParamsFromJsonTest, TakesThePromptsFromAFile) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("marlowen_prompts_" + std::to_string(::getpid()) + ".txt");
  const auto malformed = std::filesystem::path(file).replace_extension(".bad.txt");
  const auto binary = std::filesystem::path(file).replace_extension(".bin");
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF{a|b}\n\n c \n";
  std::ofstream(malformed, std::ios::binary) << "好\n\n{没闭合\n";
  std::ofstream(binary, std::ios::binary) << std::string("\0\x01\x02", 3);
  const std::string key = R"("prompts_file": ")" + file.string() + R"(")";
  EXPECT_EQ(from_json_text("{" + key + "}").prompts, (Strings{"{a|b}", "c"}));
  EXPECT_EQ(from_json_text("{" + key + R"(, "expand_templates": true})").prompts,
            (Strings{"a", "b", "c"}));
  const struct {
    std::string file;
    std::string message;
    bool may_pass;
  } refusals[] = {
      {"{" + key + R"(, "prompts": ["x"]})", "参数“prompts_file”：不能与“prompts”同时给出。",
       false},
      {R"({"prompts_file": "/nonexistent/p.txt"})",
       "参数“prompts_file”：找不到提示词文件 /nonexistent/p.txt", true},
      {R"({"prompts_file": ")" + binary.string() + R"("})",
       "参数“prompts_file”：提示词文件 " + binary.string(), false},
      {R"({"expand_templates": true, "prompts_file": ")" + malformed.string() + R"("})",
       "参数“prompts_file”：提示词文件 " + malformed.string() +
           " 第 3 行第 1 列：花括号没有闭合（写 \\{ 表示它本身）",
       false},
  };
  for (const auto& c : refusals) {
    try {
      from_json_text(c.file);
      ADD_FAILURE() << "accepted " << c.file;
    } catch (const ParamsFileError& e) {
      EXPECT_EQ(e.key(), "prompts_file");
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
      EXPECT_EQ(e.may_pass(), c.may_pass) << c.file;
    }
  }
  for (const auto& made : {file, malformed, binary}) std::filesystem::remove(made);
}

TEST(RunParamsFromJsonTest, RefusesNamingTheKey) {
  const struct {
    const char* file;
    const char* key;
  } cases[] = {
      {R"({"interval_sec": 5})", "interval_sec"},
      {R"({"interval": 5, "Interval": 5})", "Interval"},
      {R"({"interval": "5"})", "interval"},
      {R"({"interval": null})", "interval"},
      {R"({"wait_after_submit": true})", "wait_after_submit"},
      {R"({"max_rounds": 1e30})", "max_rounds"},
      {R"({"max_save_per_round": 18446744073709551615})", "max_save_per_round"},
      {R"({"concurrency": -9.3e18})", "concurrency"},
      {R"({"aspect_tol": "0.03"})", "aspect_tol"},
      {R"({"enable_916": 1})", "enable_916"},
      {R"({"library_dedupe": "false"})", "library_dedupe"},
      {R"({"start_url": 5})", "start_url"},
      {R"({"start_url": "ftp://x/"})", "start_url"},
      {R"({"start_url": ""})", "start_url"},
      {R"({"prompts": "a"})", "prompts"},
      {R"({"prompts": ["a", 1]})", "prompts"},
      {R"({"prompts": []})", "prompts"},
      {R"({"prompts": [" ", "\u3000\n"]})", "prompts"},
      {R"({"mode": "sequential"})", "mode"},
      {R"({"mode": ["fixed"]})", "mode"},
      {R"({"expand_templates": true, "prompts": ["{a|b"]})", "prompts"},
      {R"({"expand_templates": "yes"})", "expand_templates"},
      {R"({"target_per_prompt": -1})", "target_per_prompt"},
      {R"({"target_per_prompt": "3"})", "target_per_prompt"},
  };
  for (const auto& c : cases) {
    try {
      from_json_text(c.file);
      ADD_FAILURE() << "accepted " << c.file;
    } catch (const ParamsFileError& e) {
      EXPECT_EQ(e.key(), c.key) << c.file;
      EXPECT_NE(std::string(e.what()).find(std::string("“") + c.key + "”"), std::string::npos)
          << e.what();
    }
  }
}

// The runner's own keys sit beside the run's in its file and are read as the run's are:
// missing ones keep one attempt, the window's delay and the usual status file; the delay
// is clamped as the window clamps its field.
TEST(RunnerParamsFromJsonTest, ReadsTheRunnersKeysBesideTheRunsOwn) {
  const struct {
    const char* file;
    RunnerParams runner;
  } cases[] = {
      {R"({})", {false, DEFAULT_RESTART_DELAY, DEFAULT_STATUS_FILE}},
      {R"({"auto_restart": true, "restart_delay": 2.9, "status_file": " s/run.json "})",
       {true, 2, "s/run.json"}},
      {R"({"restart_delay": -5})", {false, 0, DEFAULT_STATUS_FILE}},
      {R"({"restart_delay": 9e15})", {false, LONGEST_WAIT_SEC, DEFAULT_STATUS_FILE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    json::object object = json::parse(c.file).as_object();
    object["interval"] = 7;
    object["prompts"] = json::array{"a"};
    const RunnerParamsFile file = runner_params_from_json(object);
    EXPECT_EQ(file.runner, c.runner);
    EXPECT_EQ(file.run.interval, 7);
    EXPECT_EQ(file.run.prompts, Strings{"a"});
  }
}

// The window's reader takes none of the runner's keys; the runner's refuses as the
// window's does, naming the key.
TEST(RunnerParamsFromJsonTest, RefusesNamingTheKey) {
  const struct {
    const char* file;
    bool runner;  // read by the runner's reader; the window's otherwise
    const char* key;
  } cases[] = {
      {R"({"auto_restart": true})", false, "auto_restart"},
      {R"({"status_file": "s.json"})", false, "status_file"},
      {R"({"autorestart": true})", true, "autorestart"},
      {R"({"auto_restart": "yes"})", true, "auto_restart"},
      {R"({"restart_delay": "10"})", true, "restart_delay"},
      {R"({"restart_delay": 1e30})", true, "restart_delay"},
      {R"({"status_file": 3})", true, "status_file"},
      {R"({"status_file": " "})", true, "status_file"},
      {R"({"auto_restart": true, "start_url": "ftp://x/"})", true, "start_url"},
  };
  for (const auto& c : cases) {
    const json::object object = json::parse(c.file).as_object();
    try {
      if (c.runner) {
        runner_params_from_json(object);
      } else {
        run_params_from_json(object);
      }
      ADD_FAILURE() << "accepted " << c.file;
    } catch (const ParamsFileError& e) {
      EXPECT_EQ(e.key(), c.key) << c.file;
      EXPECT_NE(std::string(e.what()).find(std::string("“") + c.key + "”"), std::string::npos)
          << e.what();
    }
  }
}

// The time a used-up quota renews at: "HH:MM" as a person types it, or empty; a notify
// command names its program first.
TEST(RunParamsTest, AQuotaTimeIsAClockTimeAndANotifyCommandNamesItsProgram) {
  EXPECT_EQ(parse_clock_time("00:10"), (ClockTime{0, 10}));
  EXPECT_EQ(parse_clock_time(" 7:05 "), (ClockTime{7, 5}));
  EXPECT_EQ(parse_clock_time("２３：５９"), (ClockTime{23, 59}));
  for (const char* wrong : {"", "24:00", "12:60", "12", "1:2", "-1:10", "12:+5", "123:00"}) {
    EXPECT_EQ(parse_clock_time(wrong), std::nullopt) << wrong;
  }
  RunParams p;
  p.quota_resume_at = "";
  EXPECT_EQ(run_params_fault(p), std::nullopt);
  p.quota_resume_at = "25:00";
  EXPECT_EQ(std::string(run_params_fault(p)->member), "quota_resume_at");
  p.quota_resume_at = "00:10";
  p.notify_command = {"", "x"};
  EXPECT_EQ(std::string(run_params_fault(p)->member), "notify_command");
}

}  // namespace
}  // namespace marlowen
