// Paths below a folder: the user's links followed, another account's refused by name, and
// what a path is found to be.
#include "common/folder_walk.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fs.h"
#include "support/foreign_link.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::can_make_foreign_links;
using testing::make_foreign_link;

class FolderWalkTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    out_ = dir_ / "out";
    fs::create_directories(out_);
    fs::create_directories(dir_ / "disk" / "day");
    std::ofstream(dir_ / "disk" / "day" / "a.png") << "a";
    base_ = open_folder_path(out_);
  }
  PathState state(const std::string& relative) {
    return path_state_below(base_.get(), out_, relative);
  }

  fs::path out_;
  FileDescriptor base_;
};

// A day folder moved to another disk and linked back, by an absolute link, by a relative one
// and by a link to a link, is reached for reading and writing; missing folders are made
// behind it.
TEST_F(FolderWalkTest, TheUsersOwnLinksAreFollowed) {
  fs::create_directory_symlink(dir_ / "disk" / "day", out_ / "absolute");
  fs::create_directory_symlink("../disk/day", out_ / "relative");
  fs::create_directory_symlink("relative", out_ / "twice");
  for (const std::string day : {"absolute", "relative", "twice"}) {
    SCOPED_TRACE(day);
    const PlaceBelow place = place_below(base_.get(), out_, day + "/a.png");
    EXPECT_EQ(read_file_at(place.folder.get(), place.name, out_ / day / "a.png"), "a");
    EXPECT_EQ(state(day + "/a.png"), PathState::kPresent);
  }
  const PlaceBelow made = place_below(base_.get(), out_, "absolute/r1/b.png", true);
  write_file_atomically_at(made.folder.get(), made.name, out_ / "absolute/r1/b.png", "b");
  EXPECT_EQ(read_file(dir_ / "disk" / "day" / "r1" / "b.png"), "b");
}

TEST_F(FolderWalkTest, AnotherAccountsLinkIsRefusedByName) {
  if (!can_make_foreign_links()) GTEST_SKIP() << testing::NEEDS_ROOT;
  make_foreign_link(dir_ / "disk" / "day", out_ / "planted");
  fs::create_directory_symlink("planted", out_ / "mine-to-planted");
  for (const std::string day : {"planted", "mine-to-planted"}) {
    SCOPED_TRACE(day);
    try {
      place_below(base_.get(), out_, day + "/r1/a.png", true);
      ADD_FAILURE() << "followed";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), foreign_link_error());
      // The link refused is named, also when the user's own link led to it.
      EXPECT_EQ(e.path1(), out_ / "planted");
      EXPECT_EQ(file_error_text(e), "其他账户的符号链接，不跟随：" + (out_ / "planted").string());
    }
    EXPECT_EQ(state(day + "/a.png"), PathState::kForeignLink);
  }
  EXPECT_FALSE(fs::exists(dir_ / "disk" / "day" / "r1"));
}

TEST_F(FolderWalkTest, APathIsFoundPresentGoneOrUnknown) {
  std::ofstream(out_ / "file") << "x";
  fs::create_symlink("loop", out_ / "loop");
  fs::create_symlink("nowhere", out_ / "last-link");
  const struct {
    const char* relative;
    PathState expected;
  } cases[] = {
      {"file", PathState::kPresent},
      {"last-link", PathState::kPresent},  // the last component is never followed
      {"none.png", PathState::kGone},
      {"none/a.png", PathState::kGone},
      {"file/a.png", PathState::kGone},  // ENOTDIR
      {"loop/a.png", PathState::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(state(c.relative), c.expected) << c.relative;
}

}  // namespace
}  // namespace marlowen
