#include "worker/supervision/working_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/end_process.h"
#include "support/scratch_folder.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;

class WorkingFolderLockTest : public testing::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    first_ = dir_ / "first";
    second_ = dir_ / "second";
    fs::create_directories(first_);
    fs::create_directories(second_);
  }

  // The failure of a lock of `folder` taken now; nothing when the lock was granted.
  static std::optional<std::string> refusal(const fs::path& folder) {
    try {
      WorkingFolderLock lock(folder, FolderHolder::kWindow);
      return std::nullopt;
    } catch (const WorkingFolderInUse& e) {
      return e.what();
    }
  }

  fs::path first_;
  fs::path second_;
};

// A folder has one holder at a time, also within one process; the refusal names the
// holder and its process; its lock does not touch another folder's, and it is free
// again once its holder is gone.
TEST_F(WorkingFolderLockTest, OneHolderPerFolderWhileItLives) {
  const std::string pid = std::to_string(::getpid());
  const struct {
    FolderHolder holder;
    std::string named;
  } cases[] = {
      {FolderHolder::kWindow, "Marlowen 窗口（进程 " + pid + "）"},
      {FolderHolder::kRunner, "marlowen-run（进程 " + pid + "）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    auto holder = std::make_unique<WorkingFolderLock>(first_, c.holder);
    EXPECT_EQ(refusal(first_), "此工作文件夹正被 " + c.named + "使用：" + first_.string());
    EXPECT_EQ(refusal(second_), std::nullopt);
    holder.reset();
    EXPECT_EQ(refusal(first_), std::nullopt);
  }
}

// The lock file's content is only a courtesy of the holder: whatever another program left
// there, the kernel's lock decides, and a content that is no holder's record of ours names
// no holder.
TEST_F(WorkingFolderLockTest, TheRefusalNamesOnlyAHolderThatTheRecordShows) {
  const struct {
    std::string content;
    std::string named;  // after "此工作文件夹正被"
  } cases[] = {
      {"window 77\n", " Marlowen 窗口（进程 77）"},
      {"runner 4194304\n", " marlowen-run（进程 4194304）"},
      {"", "另一个程序"},
      {"runner 77", "另一个程序"},
      {"runner -77\n", "另一个程序"},
      {"runner 0\n", "另一个程序"},
      {"runner 77x\n", "另一个程序"},
      {"runner 99999999999\n", "另一个程序"},
      {"daemon 77\n", "另一个程序"},
      {"runner 77\n\n", "另一个程序"},
      {"runner " + std::string(100, '7') + "\n", "另一个程序"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    { std::ofstream(first_ / WORKING_FOLDER_LOCK_FILE, std::ios::trunc) << c.content; }
    // Another program's hold: the kernel's lock without a record of ours.
    const int held = ::open((first_ / WORKING_FOLDER_LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(refusal(first_), "此工作文件夹正被" + c.named + "使用：" + first_.string());
    ::close(held);
    EXPECT_EQ(refusal(first_), std::nullopt);
  }
}

// A missing folder is a failure to lock it, not a folder in use.
TEST_F(WorkingFolderLockTest, AFolderThatCannotHoldTheLockFileIsNoHolder) {
  try {
    WorkingFolderLock lock(dir_ / "missing", FolderHolder::kRunner);
    ADD_FAILURE() << "locked a missing folder";
  } catch (const WorkingFolderInUse& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("无法锁定工作文件夹 " + (dir_ / "missing").string()), 0u)
        << e.what();
  }
}

// The holder's record goes into the folder's own file: a lock file that is a symbolic link
// (to a file of the user's elsewhere) is not written through but refused.
TEST_F(WorkingFolderLockTest, ALockFileThatIsALinkIsNotWrittenThrough) {
  const fs::path elsewhere = second_ / "notes.txt";
  std::ofstream(elsewhere) << "the user's own notes";
  fs::create_symlink(elsewhere, first_ / WORKING_FOLDER_LOCK_FILE);
  try {
    WorkingFolderLock lock(first_, FolderHolder::kRunner);
    ADD_FAILURE() << "locked through a link";
  } catch (const WorkingFolderInUse& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("无法锁定工作文件夹 " + first_.string()), 0u) << e.what();
  }
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own notes");
}

// A browser started under the lock may outlive its starter for a while: it must not
// keep the folder locked.
TEST_F(WorkingFolderLockTest, AProgramStartedUnderTheLockDoesNotHoldIt) {
  auto holder = std::make_unique<WorkingFolderLock>(first_, FolderHolder::kWindow);
  // The write end closes in the child at its exec: end of file here says it has exec'd.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  holder.reset();
  EXPECT_EQ(refusal(first_), std::nullopt);
  end_child_process(child, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace marlowen
