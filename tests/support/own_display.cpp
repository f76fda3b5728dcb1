// Linked into every test program that opens windows: the program runs its tests on a
// virtual X server of its own, started before the first test and ended after the last.
#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include "common/virtual_display.h"

namespace marlowen::testing {
namespace {

class OwnDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      display_ = std::make_unique<VirtualDisplay>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<VirtualDisplay> display_;
};

[[maybe_unused]] ::testing::Environment* const OWN_DISPLAY =
    ::testing::AddGlobalTestEnvironment(new OwnDisplayEnvironment);

}  // namespace
}  // namespace marlowen::testing
