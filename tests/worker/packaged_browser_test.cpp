#include "worker/packaged_browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "browser/process.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class PackagedBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_dir_ = fs::temp_directory_path() / ("marlowen_pkg_" + std::to_string(::getpid()));
    fs::remove_all(exe_dir_);
    fs::create_directories(exe_dir_);
  }
  void TearDown() override { fs::remove_all(exe_dir_); }

  void make_file(const fs::path& relative) {
    fs::create_directories((exe_dir_ / relative).parent_path());
    std::ofstream(exe_dir_ / relative) << "binary";
  }

  fs::path exe_dir_;
};

TEST_F(PackagedBrowserTest, FindsTheBrowsersFolderOnlyWhenItHoldsABrowser) {
  const struct {
    const char* file;  // created under the executable's folder; null: none
    bool found;
  } cases[] = {
      {nullptr, false},
      {"browsers/README.txt", false},
#ifdef _WIN32
      {"browsers/chromium-1200/chrome-win/chrome.exe", true},
      {"browsers/chromium-1200/chrome-linux/chrome", false},
      {"browsers/a/b/c/d/e/chrome.exe", false},  // too deep to be a distribution's layout
      {"other/chrome.exe", false},
#else
      {"browsers/chromium-1200/chrome-linux/chrome", true},
      {"browsers/chromium-1200/chrome-linux/chromium", true},
      {"browsers/chromium-1200/chrome-win/chrome.exe", false},  // another platform's build
      {"browsers/a/b/c/d/e/chrome", false},  // too deep to be a distribution's layout
      {"other/chrome", false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(nothing)");
    fs::remove_all(exe_dir_);
    fs::create_directories(exe_dir_);
    if (c.file) make_file(c.file);
    const auto found = find_packaged_browsers(exe_dir_);
    EXPECT_EQ(found, c.found ? std::optional(exe_dir_ / "browsers") : std::nullopt);
  }
}

// The driver looks for the executable in the folders it is given, not below them: the
// folder handed to it must be the one that holds the executable.
TEST_F(PackagedBrowserTest, TheDriverFindsThePackagedBrowserInItsNestedFolder) {
  const fs::path nested = "browsers/chromium-1200/chrome-linux/chrome";
  make_file(nested);
  fs::permissions(exe_dir_ / nested, fs::perms::owner_all);
  const auto folder = packaged_browser_folder(exe_dir_);
  ASSERT_EQ(folder, std::optional(exe_dir_ / nested.parent_path()));
  EXPECT_EQ(browser::find_browser({}, {*folder}), exe_dir_ / nested);
  fs::remove_all(exe_dir_ / "browsers");
  EXPECT_EQ(packaged_browser_folder(exe_dir_), std::nullopt);
}

TEST_F(PackagedBrowserTest, AFileNamedBrowsersIsNoDistribution) {
  make_file("browsers");
  EXPECT_FALSE(find_packaged_browsers(exe_dir_).has_value());
}

}  // namespace
}  // namespace marlowen
