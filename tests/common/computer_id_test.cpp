#include "common/computer_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class ComputerIdTest : public testing::ScratchFolderTest {
 protected:
  const fs::path& root_ = dir_;
};

// The system's machine id when it has one; else one made once and kept.
TEST_F(ComputerIdTest, IsTheMachineIdElseOneMadeOnceAndKept) {
  const fs::path machine_id = root_ / "machine-id";
  const fs::path config = root_ / "config" / "marlowen";
  std::ofstream(machine_id) << "0123456789ABCDEF0123456789abcdef\n";
  EXPECT_EQ(computer_id_from(machine_id, config), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(fs::exists(config));

  // Missing, or not yet made by a system image's first boot.
  for (const char* content : {"", "uninitialized\n", "00000000000000000000000000000000\n"}) {
    SCOPED_TRACE(content);
    std::ofstream(machine_id) << content;
    const std::string made = computer_id_from(machine_id, config);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
    EXPECT_EQ(computer_id_from(root_ / "none", config), made);
    EXPECT_EQ(read_file(config / COMPUTER_ID_FILE_NAME), made + "\n");
  }
  // Two computers without a machine id have ids of their own.
  EXPECT_NE(computer_id_from(root_ / "none", root_ / "other"),
            computer_id_from(root_ / "none", config));

  // A kept file that holds no id is made again.
  std::ofstream(config / COMPUTER_ID_FILE_NAME) << "damaged";
  const std::string remade = computer_id_from(root_ / "none", config);
  EXPECT_EQ(remade.size(), 32u);
  EXPECT_EQ(computer_id_from(root_ / "none", config), remade);
}

}  // namespace
}  // namespace marlowen
