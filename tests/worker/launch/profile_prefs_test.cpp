#include "worker/launch/profile_prefs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The scratch folder is the profile.
class ProfilePrefsTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    fs::create_directories(profile_ / "Default");
  }

  fs::path prefs_file() const { return profile_ / "Default" / "Preferences"; }
  void write_prefs(const std::string& text) const { std::ofstream(prefs_file()) << text; }

  const fs::path& profile_ = dir_;
};

// What Chromium leaves after it was killed: the exit is recorded as a crash.
TEST_F(ProfilePrefsTest, ACrashedExitIsMarkedNormalAndEverythingElseKept) {
  write_prefs(R"({"profile":{"exit_type":"Crashed","name":"Person 1"},"intl":{"x":1}})");
  mark_profile_exit_clean(profile_);
  const json::value prefs = json::parse(read_file(prefs_file()));
  EXPECT_EQ(prefs.at("profile").at("exit_type"), "Normal");
  EXPECT_EQ(prefs.at("profile").at("exited_cleanly"), true);
  EXPECT_EQ(prefs.at("profile").at("name"), "Person 1");
  EXPECT_EQ(prefs.at("intl").at("x"), 1);
}

// Preferences that are missing or not what we expect are left alone.
TEST_F(ProfilePrefsTest, PreferencesOfAnotherShapeAreLeftAsTheyAre) {
  const char* untouched[] = {
      "not json {",
      R"({"intl":{"x":1}})",
      R"({"profile":"odd"})",
      R"([1,2])",
  };
  for (const char* text : untouched) {
    SCOPED_TRACE(text);
    write_prefs(text);
    mark_profile_exit_clean(profile_);
    EXPECT_EQ(read_file(prefs_file()), text);
  }
  fs::remove(prefs_file());
  mark_profile_exit_clean(profile_);
  EXPECT_FALSE(fs::exists(prefs_file()));
  mark_profile_exit_clean(profile_ / "missing");
  EXPECT_FALSE(fs::exists(profile_ / "missing"));
}

}  // namespace
}  // namespace marlowen
