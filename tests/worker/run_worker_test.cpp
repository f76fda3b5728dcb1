// run-worker as a user runs it from a terminal: its Ctrl-C against a page that hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures/chat_server.h"
#include "support/processes.h"
#include "worker/run_harness.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Generous for a browser start and a first round on a loaded machine.
constexpr std::chrono::seconds kRoundStartTimeout{60};
// What a Stop may take beyond the rest of the wait window and the drain of pictures.
constexpr std::chrono::seconds kStopBound{10};
constexpr std::chrono::milliseconds kPollPeriod{50};

// run-worker started in `work_dir` with `params`, its output going to a file there.
class RunWorkerProcess {
 public:
  RunWorkerProcess(const fs::path& work_dir, const json::object& params)
      : output_(work_dir / "output.txt") {
    std::ofstream(work_dir / "params.json") << json::serialize(params);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
      const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(RUN_WORKER_PATH, RUN_WORKER_PATH, "params.json", "run.log", nullptr);
      ::_exit(127);
    }
  }
  ~RunWorkerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string output() const {
    std::ifstream in(output_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    while (output().find(text) == std::string::npos) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(kPollPeriod);
    }
    return true;
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  // The exit status once the process has ended within `timeout`; -1 when it has not.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(kPollPeriod);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path output_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class RunWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_dir_ = fs::temp_directory_path() /
                ("run_worker_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(work_dir_);
    fs::create_directories(work_dir_);
  }
  void TearDown() override { fs::remove_all(work_dir_); }

  fs::path work_dir_;
};

// A page whose script hangs for a minute right after the submit. One Ctrl-C lets the
// round's wait window finish and ends the run within the bound; a second one aborts at
// once. Either way the browser is gone afterwards.
TEST_F(RunWorkerTest, CtrlCEndsARunOnAHungPageWithinTheBound) {
  const struct {
    int interrupts;  // the second one after the first has been answered
    int exit_status;
  } cases[] = {{1, 0}, {2, 130}};
  constexpr int kWaitWindowSec = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE("interrupts: " + std::to_string(c.interrupts));
    testing::ChatServer server(json::object{{"busy_ms", 60'000}});
    RunWorkerProcess run(work_dir_, {{"start_url", server.url("/chat/")},
                                     {"output_dir", "outputs"},
                                     {"wait_after_submit", kWaitWindowSec},
                                     {"interval", 0},
                                     {"max_rounds", 0},
                                     {"prompts", json::array{kPrompt}}});
    ASSERT_TRUE(run.wait_for_output("已提交，监听", kRoundStartTimeout)) << run.output();
    run.interrupt();
    ASSERT_TRUE(run.wait_for_output("[INFO] 停止信号已发送，请稍候…", kStopBound));
    if (c.interrupts == 2) run.interrupt();
    const auto bound = std::chrono::seconds(kWaitWindowSec) + kStopBound;
    EXPECT_EQ(run.wait_exit(bound), c.exit_status) << run.output();
    if (c.interrupts == 1) {
      EXPECT_NE(run.output().find("[ROUND 1 p1] 本轮保存画面数：0"), std::string::npos);
      EXPECT_EQ(run.output().find("[FATAL]"), std::string::npos);
    }
    EXPECT_EQ(testing::processes_naming((work_dir_ / "doubao-profile").string()), 0u);
  }
}

}  // namespace
}  // namespace marlowen
