// run-worker as a user runs it from a terminal: its Ctrl-C against a page that hangs, a
// parameter file it refuses, a working folder that another program uses, and a check of
// the page instead of a run.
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
#include <vector>

#include "fixtures/chat_server.h"
#include "support/processes.h"
#include "worker/run_harness.h"
#include "worker/working_folder_lock.h"

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Generous for a browser start and a first round on a loaded machine.
constexpr std::chrono::seconds ROUND_START_TIMEOUT{60};
// How long the stop line may take to appear: the printer shows it within its period.
constexpr std::chrono::seconds STOP_LINE_TIMEOUT{10};
constexpr std::chrono::milliseconds POLL_PERIOD{50};
// Only catches a hang: a refused start reads its parameters and ends.
constexpr std::chrono::seconds REFUSAL_TIMEOUT{10};

// run-worker started in `work_dir` with `params` (after `option`, when given), its output
// going to a file of its own there, made before the process starts: nothing of an earlier
// process can be read as its.
class RunWorkerProcess {
 public:
  RunWorkerProcess(const fs::path& work_dir, const json::object& params,
                   const char* option = nullptr)
      : output_(work_dir / ("output-" + std::to_string(++started_) + ".txt")) {
    std::ofstream(work_dir / "params.json") << json::serialize(params);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (option != nullptr) {
        ::execl(RUN_WORKER_PATH, RUN_WORKER_PATH, option, "params.json", "run.log", nullptr);
      } else {
        ::execl(RUN_WORKER_PATH, RUN_WORKER_PATH, "params.json", "run.log", nullptr);
      }
      ::_exit(127);
    }
    ::close(out);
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
      std::this_thread::sleep_for(POLL_PERIOD);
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
      std::this_thread::sleep_for(POLL_PERIOD);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static inline int started_ = 0;
  fs::path output_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// True when every one of `lines` is in `text`, each after the one before.
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const auto& line : lines) {
    from = text.find(line, from);
    if (from == std::string::npos) return false;
    from += line.size();
  }
  return true;
}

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
// round's wait window finish, closes the browser and ends the run; a second one aborts at
// once. A Ctrl-C while the next round looks for the input on the hung page ends that
// search: nothing more is submitted and no tab is reopened. Either way the browser is gone
// afterwards.
TEST_F(RunWorkerTest, CtrlCEndsARunOnAHungPage) {
  const std::string stop_line = "[INFO] 停止信号已发送，请稍候…";
  const struct {
    const char* name;
    const char* interrupt_after;  // a line of the run's output
    int interrupts;               // the second one after the first has been answered
    int exit_status;
    std::vector<std::string> lines;  // in this order
  } cases[] = {
      {"once while listening",
       "已提交，监听",
       1,
       0,
       {stop_line, "[ROUND 1 p1] 本轮保存画面数：0", "[DONE] 浏览器关闭。"}},
      {"twice while listening", "已提交，监听", 2, 130, {stop_line}},
      {"once while the next round looks for the input",
       "[ROUND 2 p1] 保存目录",
       1,
       0,
       {"[ROUND 1 p1] 本轮保存画面数：0", stop_line, "[ROUND 2 p1] 已停止，提示词未提交。",
        "[DONE] 浏览器关闭。"}},
  };
  constexpr int WAIT_WINDOW_SEC = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChatServer server(json::object{{"busy_ms", 60'000}});
    RunWorkerProcess run(work_dir_, {{"start_url", server.url("/chat/")},
                                     {"output_dir", "outputs"},
                                     {"wait_after_submit", WAIT_WINDOW_SEC},
                                     {"interval", 0},
                                     {"max_rounds", 0},
                                     {"prompts", json::array{PROMPT}}});
    ASSERT_TRUE(run.wait_for_output(c.interrupt_after, ROUND_START_TIMEOUT)) << run.output();
    run.interrupt();
    ASSERT_TRUE(run.wait_for_output(stop_line, STOP_LINE_TIMEOUT)) << run.output();
    if (c.interrupts == 2) run.interrupt();
    // Only catches a hang: what the stop waits for is bounded by the wait window, the
    // drain of pictures and the stop's own bound.
    const auto hang_limit =
        std::chrono::seconds(WAIT_WINDOW_SEC) + CAPTURE_DRAIN_TIMEOUT + STOP_BOUND;
    EXPECT_EQ(run.wait_exit(hang_limit), c.exit_status) << run.output();
    const std::string output = run.output();
    EXPECT_TRUE(in_order(output, c.lines)) << output;
    EXPECT_EQ(output.find("[FATAL]"), std::string::npos) << output;
    EXPECT_EQ(output.find("重新打开页签"), std::string::npos) << output;
    EXPECT_EQ(server.records("submit").size(), 1u);
    EXPECT_EQ(testing::processes_naming((work_dir_ / "doubao-profile").string()), 0u);
  }
}

// In a working folder that another program (here this test) holds, run-worker starts
// nothing, not even its log file, and says why.
TEST_F(RunWorkerTest, AWorkingFolderInUseIsRefusedAtOnce) {
  const WorkingFolderLock held(work_dir_);
  RunWorkerProcess run(work_dir_, {{"start_url", "http://127.0.0.1:1/chat/"}});
  EXPECT_EQ(run.wait_exit(REFUSAL_TIMEOUT), 1) << run.output();
  EXPECT_NE(run.output().find("另一个 Marlowen 窗口正在使用此工作文件夹：" +
                              fs::canonical(work_dir_).string()),
            std::string::npos)
      << run.output();
  EXPECT_FALSE(fs::exists(work_dir_ / "run.log"));
  EXPECT_FALSE(fs::exists(work_dir_ / PROFILE_DIR));
}

// A file the window's rules refuse starts nothing: exit status 2, the key named on
// standard error, no log file, no browser profile.
TEST_F(RunWorkerTest, RefusesABadParameterFileBeforeStarting) {
  const struct {
    json::object params;
    const char* said;
  } cases[] = {
      {{{"interval", "3 min"}}, "参数“interval”应为数字"},
      {{{"interval", 0}, {"prompts", json::array{" "}}}, "参数“prompts”：请填写至少一个提示词。"},
      {{{"start_url", "127.0.0.1/chat/"}}, "参数“start_url”：聊天地址不正确。"},
      {{{"aspect_tolerance", 0.03}}, "未知的键“aspect_tolerance”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.params));
    RunWorkerProcess run(work_dir_, c.params);
    EXPECT_EQ(run.wait_exit(REFUSAL_TIMEOUT), 2) << run.output();
    EXPECT_NE(run.output().find(c.said), std::string::npos) << run.output();
    EXPECT_FALSE(fs::exists(work_dir_ / "run.log"));
    EXPECT_FALSE(fs::exists(work_dir_ / PROFILE_DIR));
  }
}

// --check-page reports on the page and submits nothing; it ends by itself with status 0.
TEST_F(RunWorkerTest, CheckPageReportsOnThePageWithoutARound) {
  testing::ChatServer server;
  RunWorkerProcess run(work_dir_, {{"start_url", server.url("/chat/")}}, "--check-page");
  EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
  EXPECT_TRUE(in_order(run.output(), {"[CHECK] 输入框：\"textarea\" 找到了可见的元素。",
                                      "[CHECK] 提交按钮：{\"text\":\"发送\"} 找到了可见的按钮。",
                                      "[DONE] 页面检查完成。", "[DONE] 浏览器关闭。"}))
      << run.output();
  EXPECT_TRUE(server.records("submit").empty());
  EXPECT_TRUE(fs::exists(work_dir_ / "run.log"));
}

}  // namespace
}  // namespace marlowen
