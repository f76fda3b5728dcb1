#include "common/computer_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/app_specific_id.h"
#include "common/fs.h"
#include "common/text.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class ComputerIdTest : public testing::ScratchFolderTest {
 protected:
  const fs::path& root_ = dir_;
};

// The system's machine id, keyed for this program, when it has one (the earlier versions'
// id is the machine id itself); else one made once and kept.
TEST_F(ComputerIdTest, IsTheKeyedMachineIdElseOneMadeOnceAndKept) {
  const fs::path machine_id = root_ / "machine-id";
  const fs::path config = root_ / "config" / "marlowen";
  std::ofstream(machine_id) << "0123456789ABCDEF0123456789abcdef\n";
  // As sd_id128_get_machine_app_specific gives it for that machine id and this program.
  EXPECT_EQ(computer_id_from(machine_id, config), "edaf8f795e21400581b8f18dfb3cba30");
  EXPECT_EQ(earlier_computer_id_from(machine_id, config), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(fs::exists(config));

  // Missing, or not yet made by a system image's first boot.
  for (const char* content : {"", "uninitialized\n", "00000000000000000000000000000000\n"}) {
    SCOPED_TRACE(content);
    std::ofstream(machine_id) << content;
    const std::string made = computer_id_from(machine_id, config);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
    EXPECT_EQ(computer_id_from(root_ / "none", config), made);
    EXPECT_EQ(earlier_computer_id_from(root_ / "none", config), made);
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

TEST(AppSpecificIdTest, HashesAsSha256AndRefusesWhatIsNoId) {
  const auto hex = [](const std::array<uint8_t, 32>& digest) {
    return hex_text(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  };
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(std::string(1000, 'a'))),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  EXPECT_THROW(app_specific_id("uninitialized", COMPUTER_ID_APP_ID), std::invalid_argument);
}

}  // namespace
}  // namespace marlowen
