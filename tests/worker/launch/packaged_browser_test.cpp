#include "worker/launch/packaged_browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "browser/process.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

// The scratch folder is the program's folder.
class PackagedBrowserTest : public testing::ScratchFolderTest {
 protected:
  void make_file(const fs::path& relative) {
    fs::create_directories((exe_dir_ / relative).parent_path());
    std::ofstream(exe_dir_ / relative) << "binary";
  }

  const fs::path& exe_dir_ = dir_;
};

TEST_F(PackagedBrowserTest, FindsTheBrowserOnlyWhereADistributionKeepsIt) {
  const struct {
    const char* file;  // created under the executable's folder; null: none
    bool found;
  } cases[] = {
      {nullptr, false},
      {"browsers", false},  // a file of that name is no distribution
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
    EXPECT_EQ(packaged_browser(exe_dir_),
              c.found ? std::optional(exe_dir_ / c.file) : std::nullopt);
  }
}

// The driver starts what it is given when it can be run.
TEST_F(PackagedBrowserTest, TheDriverStartsThePackagedBrowser) {
  const fs::path nested = "browsers/chromium-1200/chrome-linux/chrome";
  make_file(nested);
  fs::permissions(exe_dir_ / nested, fs::perms::owner_all);
  const auto found = packaged_browser(exe_dir_);
  ASSERT_EQ(found, std::optional(exe_dir_ / nested));
  EXPECT_EQ(browser::find_browser(*found, {}), exe_dir_ / nested);
}

// A browser asked for is started whatever the program carries.
TEST(BrowserToStartTest, TheBrowserAskedForComesFirst) {
  EXPECT_EQ(browser_to_start("/opt/other/chrome"), fs::path("/opt/other/chrome"));
}

}  // namespace
}  // namespace marlowen
