#include "worker/working_folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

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
      WorkingFolderLock lock(folder);
      return std::nullopt;
    } catch (const WorkingFolderInUse& e) {
      return e.what();
    }
  }

  fs::path first_;
  fs::path second_;
};

// A folder has one holder at a time, also within one process; its lock does not touch
// another folder's, and it is free again once its holder is gone.
TEST_F(WorkingFolderLockTest, OneHolderPerFolderWhileItLives) {
  auto holder = std::make_unique<WorkingFolderLock>(first_);
  EXPECT_EQ(refusal(first_), "另一个 Marlowen 窗口正在使用此工作文件夹：" + first_.string());
  EXPECT_EQ(refusal(second_), std::nullopt);
  holder.reset();
  EXPECT_EQ(refusal(first_), std::nullopt);
}

// A missing folder is a failure to lock it, not a folder in use.
TEST_F(WorkingFolderLockTest, AFolderThatCannotHoldTheLockFileIsNoHolder) {
  try {
    WorkingFolderLock lock(dir_ / "missing");
    ADD_FAILURE() << "locked a missing folder";
  } catch (const WorkingFolderInUse& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("无法锁定工作文件夹 " + (dir_ / "missing").string()), 0u)
        << e.what();
  }
}

// A browser started under the lock may outlive its starter for a while: it must not
// keep the folder locked.
TEST_F(WorkingFolderLockTest, AProgramStartedUnderTheLockDoesNotHoldIt) {
  auto holder = std::make_unique<WorkingFolderLock>(first_);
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
