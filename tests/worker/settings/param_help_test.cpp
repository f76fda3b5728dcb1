#include "worker/settings/param_help.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace marlowen {
namespace {

// A parameter added to either record without its help fails here: the window's tooltip,
// run-worker's --help and the guide would say nothing of it.
TEST(ParamHelpTest, EveryParameterHasItsHelp) {
  for (const std::string& key : param_keys()) {
    const ParamHelp* help = find_param_help(key);
    ASSERT_NE(help, nullptr) << "no help for the parameter " << key;
    EXPECT_FALSE(help->what.empty()) << key;
  }
}

TEST(ParamHelpTest, DefaultsAreTheRecordsOwn) {
  const struct {
    const char* key;
    std::string shown;
  } cases[] = {
      {"wait_after_submit", std::to_string(DEFAULT_WAIT_AFTER_SUBMIT_SEC)},
      {"mode", prompt_mode_name(DEFAULT_MODE)},
      {"aspect_tol", "0.03"},
      {"enable_43", "false"},
      {"library_url", "（空）"},
      {"status_file", DEFAULT_STATUS_FILE},
      {"no_such_key", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(param_default_text(c.key), c.shown) << c.key;
  // A list: its count and the start of its first entry, on one line.
  const std::string prompts = param_default_text("prompts");
  EXPECT_TRUE(prompts.starts_with("1 条：画10张动漫图") && prompts.ends_with("…")) << prompts;
}

TEST(ParamHelpTest, HelpTextGivesUnitDefaultAndRangeOnLinesOfTheirOwn) {
  EXPECT_EQ(param_help_text("interval", "180"),
            std::string(find_param_help("interval")->what) +
                "\n单位：秒\n默认：180\n范围：0 或更小：不休息");
  // A flag has neither unit nor range; a key without an entry has no help at all.
  EXPECT_EQ(param_help_text("enable_43", "不勾选"),
            std::string(find_param_help("enable_43")->what) + "\n默认：不勾选");
  EXPECT_EQ(param_help_text("no_such_key", "1"), "");
}

TEST(ParamHelpTest, ListingNamesEveryKeyWithItsDefault) {
  const std::string listing = "\n" + param_help_listing();
  for (const std::string& key : param_keys()) {
    EXPECT_NE(listing.find("\n  " + key + "\n"), std::string::npos) << key;
  }
  EXPECT_NE(listing.find("  concurrency\n      同时打开"), std::string::npos) << listing;
  EXPECT_NE(listing.find("      默认：" + std::to_string(DEFAULT_CONCURRENCY) + "\n"),
            std::string::npos);
}

// The users' guide explains every parameter in the table's own words.
TEST(ParamHelpTest, TheGuideSaysWhatTheTableSays) {
  std::ifstream file(std::string(MARLOWEN_SOURCE_DIR) + "/README.zh-CN.md");
  ASSERT_TRUE(file.good());
  const std::string guide{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  for (const std::string& key : param_keys()) {
    EXPECT_NE(guide.find("`" + key + "`"), std::string::npos) << key;
    EXPECT_NE(guide.find(find_param_help(key)->what), std::string::npos) << key;
  }
}

TEST(ParamHelpTest, KeyOfAMemberIsItsName) {
  EXPECT_EQ(param_key(&RunParams::max_rounds), "max_rounds");
  EXPECT_EQ(param_key(&RunParams::aspect_tol), "aspect_tol");
  EXPECT_EQ(param_key(&RunnerParams::restart_delay), "restart_delay");
}

}  // namespace
}  // namespace marlowen
