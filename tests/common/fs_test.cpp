#include "common/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "common/folder_walk.h"
#include "common/timestamps.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class EnsureDirTest : public testing::ScratchFolderTest {
 protected:
  const fs::path& root_ = dir_;
};

TEST_F(EnsureDirTest, CreatesEveryMissingParentAndReturnsItsArgument) {
  const fs::path nested = root_ / "a" / "b" / ".." / "c";
  const fs::path& result = ensure_dir(nested);
  EXPECT_EQ(&result, &nested);
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "c"));
  EXPECT_NO_THROW(ensure_dir(nested));  // already there
}

TEST_F(EnsureDirTest, FailsWithTheFileSystemErrorWhenThePathIsAFile) {
  const fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  EXPECT_THROW(ensure_dir(file), fs::filesystem_error);
  EXPECT_THROW(ensure_dir(file / "below"), fs::filesystem_error);
}

TEST(TimestampsTest, HaveTheirFixedShapes) {
  EXPECT_EQ(format_local_time("%Y-%m-%d %H:%M:%S", 0).size(), 19u);
  EXPECT_EQ(today_str().size(), 10u);
  EXPECT_EQ(today_str()[4], '-');
  EXPECT_EQ(now_stamp().size(), 15u);
  EXPECT_EQ(now_stamp()[8], '_');
  const std::string stamp = log_line_stamp();
  ASSERT_EQ(stamp.size(), 22u);
  EXPECT_EQ(stamp.front(), '[');
  EXPECT_EQ(stamp.substr(20), "] ");
}

TEST(TimestampsTest, Iso8601CarriesTheZonesOffsetWithAColon) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  const struct {
    const char* tz;  // POSIX form: the offset's sign is the opposite of ISO 8601's
    const char* expected;
  } cases[] = {
      {"UTC0", "1970-01-02T00:00:00+00:00"},
      {"XYZ-8", "1970-01-02T08:00:00+08:00"},
      {"XYZ+5:30", "1970-01-01T18:30:00-05:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(iso8601_local_time(86400), c.expected) << c.tz;
  }
  if (saved != nullptr) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace marlowen

namespace marlowen {
namespace {

TEST_F(EnsureDirTest, AtomicWriteReplacesWholeOrNotAtAll) {
  const fs::path target = root_ / "picture.png";
  write_file_atomically(target, "first");
  write_file_atomically(target, "second, longer");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second, longer");

  // The bytes are written to a temporary file beside the target, and only the rename onto
  // a folder that holds something fails: the temporary file must go again.
  const fs::path taken = root_ / "taken.png";
  fs::create_directories(taken);
  std::ofstream(taken / "inside") << "x";
  EXPECT_THROW(write_file_atomically(taken, "data"), fs::filesystem_error);
  std::set<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) left.insert(entry.path());
  EXPECT_EQ(left, (std::set<fs::path>{target, taken, taken / "inside"}));

  EXPECT_THROW(write_file_atomically(root_ / "gone" / "x.png", "data"), fs::filesystem_error);
}

// Two programs that chose one name for their new files: the second finds it taken and
// the first's file stays whole, with nothing left beside it.
TEST_F(EnsureDirTest, PublishingANewFileNeverReplacesOneThatTookItsName) {
  const fs::path target = root_ / "picture.png";
  publish_new_file(target, "first writer");
  try {
    publish_new_file(target, "second writer");
    ADD_FAILURE() << "the second writer replaced the first one's file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(read_file(target), "first writer");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// A symbolic link where a file is expected: a write replaces the link and leaves what it
// points to alone; a new file refuses the name; a read that must not follow it fails.
TEST_F(EnsureDirTest, ALinkAtTheLastComponentIsNeverFollowed) {
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path link = root_ / "picture.png";
  fs::create_symlink(victim, link);

  EXPECT_THROW(publish_new_file(link, "png"), fs::filesystem_error);
  EXPECT_THROW(read_file_below(root_, "picture.png"), fs::filesystem_error);
  EXPECT_EQ(read_file(link), "keep me");
  write_file_atomically(link, "png");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file_below(root_, "picture.png"), "png");
  EXPECT_EQ(read_file(victim), "keep me");
}

}  // namespace
}  // namespace marlowen
