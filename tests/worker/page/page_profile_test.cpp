// The page profile file: what a user's file changes, and how a file that cannot serve is
// refused.
#include "worker/page/page_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// Reduces each selector to its describe() text, keeping list order, so two lists are equal only if
// the same selectors come in the same order, and a mismatch prints readable text.
std::vector<std::string> described(const std::vector<browser::Selector>& selectors) {
  std::vector<std::string> out;
  for (const auto& selector : selectors) out.push_back(selector.describe());
  return out;
}

// Compares field by field with EXPECT, so one call reports each field that differs. A field added
// to PageProfile must be added here too, or the template could drift from the built-in profile
// unnoticed.
void expect_same(const PageProfile& a, const PageProfile& b) {
  EXPECT_EQ(described(a.input_selectors), described(b.input_selectors));
  EXPECT_EQ(described(a.submit_selectors), described(b.submit_selectors));
  EXPECT_EQ(a.image_url_markers, b.image_url_markers);
  EXPECT_EQ(described(a.picture_open_selectors), described(b.picture_open_selectors));
  EXPECT_EQ(described(a.viewer_close_selectors), described(b.viewer_close_selectors));
  EXPECT_EQ(a.page_signals, b.page_signals);
}

class PageProfileTest : public testing::ScratchFolderTest {
 protected:
  // Each call overwrites the same profile.json in the scratch folder, so a test holds one profile
  // at a time and must read it before writing the next.
  fs::path write(const std::string& text) {
    const fs::path file = dir_ / "profile.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller reads it. Binary mode keeps the newlines as written, which the line and
    // column expected below depend on.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }
};

TEST_F(PageProfileTest, TheTemplateReadsBackAsTheBuiltInProfile) {
  expect_same(read_page_profile(write(page_profile_template())), builtin_page_profile());
  // An empty path stands for no profile file and yields the built-in profile.
  expect_same(run_page_profile(""), builtin_page_profile());
}

TEST_F(PageProfileTest, AKeyLeftOutKeepsItsBuiltInValue) {
  const PageProfile profile = read_page_profile(write(
      R"({"submit_selectors": [{"text": "提交问题"}, {"css": "#go"}],
          "image_url_markers": ["IMG.Example"]})"));
  EXPECT_EQ(described(profile.input_selectors), described(builtin_page_profile().input_selectors));
  // The description tells the two kinds apart: a "text" entry reads as a button with that text, a
  // "css" entry as an element.
  EXPECT_EQ(described(profile.submit_selectors),
            (std::vector<std::string>{"the button with text \"提交问题\"", "the element \"#go\""}));
  // Markers come back in lower case: "IMG.Example" is read as "img.example".
  EXPECT_EQ(profile.image_url_markers, std::vector<std::string>{"img.example"});
  EXPECT_TRUE(profile.picture_open_selectors.empty());
  EXPECT_EQ(profile.page_signals, builtin_page_signals());
}

// The keys of pictures and viewers take the selectors of the buttons, and may name none.
TEST_F(PageProfileTest, PicturesAndViewersTakeSelectorsOfEitherKind) {
  const PageProfile profile = read_page_profile(write(
      R"({"picture_open_selectors": [{"css": "img.thumb"}, {"text": "查看原图"}],
          "viewer_close_selectors": []})"));
  EXPECT_EQ(
      described(profile.picture_open_selectors),
      (std::vector<std::string>{"the element \"img.thumb\"", "the button with text \"查看原图\""}));
  // An empty list is accepted for this key, whereas image_url_markers refuses one in the cases
  // below.
  EXPECT_TRUE(profile.viewer_close_selectors.empty());
  EXPECT_EQ(described(profile.input_selectors), described(builtin_page_profile().input_selectors));
}

// The table of page states is replaced whole: a page that words its wall otherwise gets
// rules of its own.
TEST_F(PageProfileTest, ThePageSignalsTableIsReplacedWhole) {
  const PageProfile profile = read_page_profile(write(
      R"({"page_signals": [{"state": "needs_person", "where": "cover", "words": ["请先登入"]},
                           {"state": "quota", "where": "answer", "words": ["配额"]}]})"));
  // Exactly the file's two rules remain, in file order; a built-in rule left among them would fail
  // the comparison.
  EXPECT_EQ(
      profile.page_signals,
      (std::vector<PageSignalRule>{{PageCondition::kNeedsPerson, SignalPlace::kCover, {"请先登入"}},
                                   {PageCondition::kQuota, SignalPlace::kAnswer, {"配额"}}}));
}

// Each refusal names the file and what is wrong: the key, or the line and column.
TEST_F(PageProfileTest, AFileThatCannotServeIsRefusedWithItsReason) {
  const struct {
    const char* what;
    const char* text;  // null: no file at all
    // A fragment that may stand anywhere in the message, so a case pins only the part that matters
    // to it.
    const char* says;
  } cases[] = {
      {"no file", nullptr, "无法读取页面配置文件："},
      {"not JSON", "{\n  \"input_selectors\": [\"a\",]\n}",
       "第 2 行第 27 列：语法错误，可能多了或少了逗号、引号或括号（syntax error）"},
      {"cut short", "{\"input_selectors\": [\"a\"",
       "内容不完整，缺少结尾的括号或引号（incomplete JSON）"},
      {"more after the object", "{} {}", "JSON 结束后还有多余的内容（extra data）"},
      {"not an object", "[]", "内容应为一个 JSON 对象"},
      {"unknown key", R"({"inputs": ["a"]})", "“inputs”不是页面配置的键"},
      {"a text, not a list", R"({"input_selectors": "textarea"})", "“input_selectors”应为"},
      {"an empty list", R"({"image_url_markers": []})", "“image_url_markers”的列表不能为空"},
      {"an empty text", R"({"input_selectors": [""]})", "“input_selectors”应为"},
      {"two kinds in one", R"({"submit_selectors": [{"text": "a", "css": "b"}]})",
       "“submit_selectors”应为"},
      {"another kind", R"({"submit_selectors": [{"xpath": "//button"}]})",
       "“submit_selectors”应为"},
      {"a picture selector as a text", R"({"viewer_close_selectors": ["#close"]})",
       "“viewer_close_selectors”应为"},
      {"an unknown state",
       R"({"page_signals": [{"state": "x", "where": "cover", "words": ["a"]}]})",
       "“page_signals”应为由 {\"state\": needs_person、quota 或 slow_down"},
      {"no words", R"({"page_signals": [{"state": "quota", "where": "answer", "words": []}]})",
       "“page_signals”的列表不能为空"},
      {"a key too many",
       R"({"page_signals": [{"state": "quota", "where": "answer", "words": ["a"], "x": 1}]})",
       "“page_signals”应为"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // missing.json is never written, so the null case asks for a path that does not exist.
    const fs::path file = c.text != nullptr ? write(c.text) : dir_ / "missing.json";
    // Caught by hand because the message itself is checked; an exception of another type would
    // leave the loop and fail the test with the remaining cases unrun.
    try {
      read_page_profile(file);
      // Reached only if the read did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const PageProfileError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    // Removing a file that does not exist is no error, so the null case passes through here too.
    fs::remove(file);
  }
}

}  // namespace
}  // namespace marlowen
