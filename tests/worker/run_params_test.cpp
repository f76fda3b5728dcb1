/*
 * Checks how the text in the panel's fields becomes the typed parameters of a run. Table tests
 * cover the parsing of prompts, whole numbers and the aspect tolerance on their own. The later
 * tests send a whole PanelFields through collect_run_params, each starting from untouched_panel()
 * and changing just the fields it is about.
 */
#include "worker/run_params.h"

#include <gtest/gtest.h>

namespace marlowen {
namespace {

using Strings = std::vector<std::string>;

// A box without a usable line gives one empty prompt, not an empty list. The control-character
// case is split into adjacent literals because a hex escape takes in all hex digits after it:
// "\x1cb" would be a single escape.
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

// INT64_MAX must come back exactly, which a double cannot hold. Full-width digits and signs count
// as ASCII ones, but a full-width point or exponent letter does not: "１e３" is 1000, "１ｅ３" is no
// number.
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
      {"\u3000１２．", std::nullopt},
      {"１２.７", 12},
      {"\u3000３０\u3000", 30},
      {"１ｅ３", std::nullopt},
      {"１e３", 1000},
      {"－－１", std::nullopt},
      {"１２０s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

// The bounds are 0.005 and 0.2, so -1 rises to 0.005 and 0.5 falls to 0.2.
TEST(ClampAspectTolTest, ClampsIntoItsBounds) {
  const struct {
    double in, out;
  } cases[] = {{0.001, 0.005}, {0.5, 0.2}, {0.15, 0.15}, {0.03, 0.03}, {-1, 0.005}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(clamp_aspect_tol(c.in), c.out) << c.in;
}

// These texts must parse to the defaults of RunParams, so a changed default there needs its text
// changed here. The switches keep the initial values of PanelFields.
PanelFields untouched_panel() {
  PanelFields f;
  f.start_url = DEFAULT_START_URL;
  f.output_dir = "/abs/outputs";
  f.wait_after_submit = "120";
  f.interval = "180";
  f.max_rounds = "0";
  f.max_save_per_round = "100";
  f.concurrency = "1";
  f.mode = "fixed";
  f.prompts_text = DEFAULT_PROMPT;
  f.aspect_tol = "0.03";
  return f;
}

TEST(CollectRunParamsTest, AnUntouchedPanelGivesTheDefaults) {
  const RunParams p = collect_run_params(untouched_panel());
  const RunParams d;
  EXPECT_EQ(p.start_url, d.start_url);
  EXPECT_EQ(p.output_dir, "/abs/outputs");
  EXPECT_EQ(p.wait_after_submit, d.wait_after_submit);
  EXPECT_EQ(p.interval, d.interval);
  EXPECT_EQ(p.max_rounds, d.max_rounds);
  EXPECT_EQ(p.max_save_per_round, d.max_save_per_round);
  EXPECT_EQ(p.concurrency, d.concurrency);
  EXPECT_EQ(p.mode, d.mode);
  EXPECT_EQ(p.prompts, d.prompts);
  EXPECT_EQ(p.enable_916, d.enable_916);
  EXPECT_EQ(p.require_916_portrait, d.require_916_portrait);
  EXPECT_EQ(p.enable_43, d.enable_43);
  EXPECT_DOUBLE_EQ(p.aspect_tol, d.aspect_tol);
}

TEST(CollectRunParamsTest, ConvertsTrimsAndRaisesTheTabCount) {
  PanelFields f = untouched_panel();
  f.start_url = "  http://x/  ";
  f.wait_after_submit = "12.7";
  f.interval = "-5";
  f.max_rounds = "-1";
  f.concurrency = "-3";
  f.mode = "cycle";
  f.prompts_text = "only";
  f.aspect_tol = "0.5";
  const RunParams p = collect_run_params(f);
  EXPECT_EQ(p.start_url, "http://x/");
  EXPECT_EQ(p.wait_after_submit, 12);
  // Negative values pass through here and for max_rounds; the tab count alone is raised, from -3
  // to 1.
  EXPECT_EQ(p.interval, -5);
  EXPECT_EQ(p.max_rounds, -1);
  EXPECT_EQ(p.concurrency, 1);
  EXPECT_EQ(p.mode, "cycle");
  EXPECT_EQ(p.prompts, Strings{"only"});
  EXPECT_DOUBLE_EQ(p.aspect_tol, 0.2);
}

TEST(CollectRunParamsTest, AFieldWithoutANumberFailsNamingTheField) {
  PanelFields f = untouched_panel();
  f.interval = "3 min";
  try {
    collect_run_params(f);
    // Without this, a call that returns normally would let the test pass.
    FAIL() << "no failure";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.field(), LABEL_INTERVAL);
  }
  // Starts afresh, since the bad interval left in place would throw by itself and hide the result
  // for aspect_tol.
  f = untouched_panel();
  f.aspect_tol = "0,03";
  EXPECT_THROW(collect_run_params(f), FieldError);
}

}  // namespace
}  // namespace marlowen
