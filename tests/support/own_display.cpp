// Linked into every test program that opens windows: the program runs its tests on a
// virtual X server of its own, started before the first test and ended after the last,
// with its cookie in a folder of its own, as the runner's display has.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/virtual_display.h"

namespace marlowen::testing {
namespace {

class OwnDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string folder = (std::filesystem::temp_directory_path() / "own-display-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr) << "no folder for the display's cookie";
    cookie_folder_ = folder;
    try {
      display_ = std::make_unique<VirtualDisplay>(cookie_folder_);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    display_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(cookie_folder_, ignored);
  }

 private:
  std::filesystem::path cookie_folder_;
  std::unique_ptr<VirtualDisplay> display_;
};

[[maybe_unused]] ::testing::Environment* const OWN_DISPLAY =
    ::testing::AddGlobalTestEnvironment(new OwnDisplayEnvironment);

}  // namespace
}  // namespace marlowen::testing
