// run-worker as a user runs it from a terminal or as a service: its Ctrl-C against a page
// that hangs, a parameter file it refuses, a working folder that another program uses, its
// restarts after a browser crash, its own display on a computer without one, its
// status file, a check of the page instead of a run, and a library on a database server
// that programs in other folders share and that may go away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "browser/process.h"
#include "common/fs.h"
#include "common/timestamps.h"
#include "common/virtual_display.h"
#include "fixtures/chat_server.h"
#include "library/library.h"
#include "library/postgres.h"
#include "support/displays.h"
#include "support/postgres_server.h"
#include "support/processes.h"
#include "worker/run/run_harness.h"
#include "worker/supervision/run_status_file.h"
#include "worker/supervision/working_folder_lock.h"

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

// How often `part` is in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The display run-worker is started with.
enum class Screen {
  kTestDisplay,  // the test program's own virtual display
  kNone,         // none: neither DISPLAY nor WAYLAND_DISPLAY is set, nor XAUTHORITY
};

// Variables set for run-worker beside those it inherits, by name.
using Variables = std::vector<std::pair<std::string, std::string>>;

// run-worker started in `work_dir` with `params` (after `option`, when given) and the
// variables `variables`, its output going to a file of its own there, made before the
// process starts: nothing of an earlier process can be read as its.
class RunWorkerProcess {
 public:
  RunWorkerProcess(const fs::path& work_dir, const json::object& params,
                   Screen screen = Screen::kTestDisplay, const char* option = nullptr,
                   const Variables& variables = {}, rlim_t address_space = RLIM_INFINITY)
      : output_(work_dir / ("output-" + std::to_string(++started_) + ".txt")) {
    std::ofstream(work_dir / "params.json") << json::serialize(params);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
      if (screen == Screen::kNone) {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XAUTHORITY");
      }
      for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
      if (address_space != RLIM_INFINITY) {
        const rlimit limit{address_space, address_space};
        ::setrlimit(RLIMIT_AS, &limit);
      }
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
  // True once `text` is in the output `times` times, false when `timeout` passes first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout,
                       size_t times = 1) const {
    const auto end = Clock::now() + timeout;
    while (occurrences(output(), text) < times) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(POLL_PERIOD);
    }
    return true;
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  pid_t pid() const { return pid_; }
  // The exit status when the process has ended; nothing while it runs.
  std::optional<int> exit_status() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit status once the process has ended within `timeout`; -1 when it has not.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (true) {
      if (const auto status = exit_status()) return *status;
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(POLL_PERIOD);
    }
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

// Only catches a hang: a run asked to stop ends after the rest of its wait window, the
// drain of its pictures and the stop's own bound.
std::chrono::milliseconds stop_hang_limit(int64_t wait_window_sec) {
  return std::chrono::seconds(wait_window_sec) + CAPTURE_DRAIN_TIMEOUT + STOP_BOUND;
}

// The local page's answers: the k-th submission shows a 9:16 picture of its own.
json::array one_picture_each(int submissions) {
  json::array rounds;
  for (int seed = 1; seed <= submissions; ++seed) {
    rounds.push_back(json::array{
        testing::generated_picture("picture-" + std::to_string(seed), seed, 540, 960, "JPEG")});
  }
  return rounds;
}

// The parameters of a quick run against `server`, one picture a round.
json::object quick_run(const testing::ChatServer& server, int64_t max_rounds) {
  return {{"start_url", server.url("/chat/")},
          {"output_dir", "outputs"},
          {"wait_after_submit", 1},
          {"interval", 0},
          {"max_rounds", max_rounds},
          {"prompts", json::array{PROMPT}}};
}

// The pictures saved under `dir`.
size_t saved_pictures(const fs::path& dir) {
  size_t count = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    count += entry.is_regular_file() && entry.path().extension() == ".png";
  }
  return count;
}

// The X servers that the process `parent` has started and that still run.
std::vector<pid_t> x_servers_of(pid_t parent) {
  std::vector<pid_t> servers;
  for (const browser::ProcessEntry& process : browser::list_processes()) {
    if (process.parent == parent && process.command == "Xvfb") servers.push_back(process.pid);
  }
  return servers;
}

bool is_running(pid_t pid) {
  const auto processes = browser::list_processes();
  return std::any_of(processes.begin(), processes.end(),
                     [&](const browser::ProcessEntry& p) { return p.pid == pid; });
}

// What marlowen-library printed and its exit status.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// marlowen-library run with `args` in `work_dir`.
ToolRun run_library_tool(const fs::path& work_dir, std::vector<std::string> args) {
  const fs::path output = work_dir / "library-tool.txt";
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), LIBRARY_TOOL_PATH);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work_dir.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(LIBRARY_TOOL_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output)};
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The status file at `path`, which must hold one JSON object.
json::object read_status(const fs::path& path) {
  return json::parse(read_file(path)).as_object();
}

// True once `condition` holds, false when `timeout` passes first.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(POLL_PERIOD);
  }
  return true;
}

// True once the status file at `path` says `state`, false when `timeout` passes first.
bool wait_for_state(const fs::path& path, const std::string& state,
                    std::chrono::milliseconds timeout) {
  return poll_until(
      [&] {
        boost::system::error_code ec;
        const json::value status = json::parse(fs::exists(path) ? read_file(path) : "", ec);
        return !ec && status.at("state") == state.c_str();
      },
      timeout);
}

// True once no process names `needle` in its command line, false when `timeout` passes
// first.
bool wait_for_no_process_naming(const std::string& needle, std::chrono::milliseconds timeout) {
  return poll_until([&] { return testing::processes_naming(needle) == 0; }, timeout);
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
       {stop_line, "[ROUND 1 p1] 本轮保存画面数：0", "[DONE] 浏览器关闭。",
        "[DONE] 本次运行：轮次 1，新保存 0 张，"}},
      {"twice while listening",
       "已提交，监听",
       2,
       130,
       {stop_line, "[INFO] 立即停止，正在关闭浏览器…", "[DONE] 本次运行：轮次 0，"}},
      {"once while the next round looks for the input",
       "[ROUND 2 p1] 保存目录",
       1,
       0,
       {"[ROUND 1 p1] 本轮保存画面数：0", stop_line, "[ROUND 2 p1] 已停止，提示词未提交。",
        "[DONE] 浏览器关闭。", "[DONE] 本次运行：轮次 1，"}},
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
    EXPECT_EQ(run.wait_exit(stop_hang_limit(WAIT_WINDOW_SEC)), c.exit_status) << run.output();
    const std::string output = run.output();
    EXPECT_TRUE(in_order(output, c.lines)) << output;
    EXPECT_TRUE(in_order(read_file(work_dir_ / "run.log"), c.lines));
    EXPECT_EQ(output.find("[FATAL]"), std::string::npos) << output;
    EXPECT_EQ(output.find("重新打开页签"), std::string::npos) << output;
    EXPECT_EQ(server.records("submit").size(), 1u);
    EXPECT_EQ(testing::processes_naming((work_dir_ / "doubao-profile").string()), 0u);
  }
}

// In a working folder that a window (here this test) holds, run-worker starts nothing,
// not even its log file, says which program holds it, and exits with the status of a
// failure that no restart can cure.
TEST_F(RunWorkerTest, AWorkingFolderInUseIsRefusedAtOnce) {
  const WorkingFolderLock held(work_dir_, FolderHolder::kWindow);
  RunWorkerProcess run(work_dir_, {{"start_url", "http://127.0.0.1:1/chat/"}});
  EXPECT_EQ(run.wait_exit(REFUSAL_TIMEOUT), 3) << run.output();
  EXPECT_NE(run.output().find("此工作文件夹正被 Marlowen 窗口（进程 " + std::to_string(::getpid()) +
                              "）使用：" + fs::canonical(work_dir_).string()),
            std::string::npos)
      << run.output();
  EXPECT_FALSE(fs::exists(work_dir_ / "run.log"));
  EXPECT_FALSE(fs::exists(work_dir_ / PROFILE_DIR));
  EXPECT_FALSE(fs::exists(work_dir_ / DEFAULT_STATUS_FILE));
}

// A second runner started in the folder of a live one (as a service started while the
// first still runs) names the first, exits with the status that keeps a service from
// restarting it, and leaves the first one's status file alone.
TEST_F(RunWorkerTest, ARunnerRefusedAtTheLockLeavesTheLiveRunnerAlone) {
  testing::ChatServer server(json::object{{"busy_ms", 60'000}});
  json::object params = quick_run(server, 1);
  params["wait_after_submit"] = 60;
  RunWorkerProcess first(work_dir_, params);
  const fs::path status_file = work_dir_ / DEFAULT_STATUS_FILE;
  ASSERT_TRUE(wait_for_state(status_file, "running", ROUND_START_TIMEOUT)) << first.output();

  RunWorkerProcess second(work_dir_, params);
  EXPECT_EQ(second.wait_exit(REFUSAL_TIMEOUT), 3) << second.output();
  EXPECT_NE(
      second.output().find("此工作文件夹正被 marlowen-run（进程 " + std::to_string(first.pid()) +
                           "）使用：" + fs::canonical(work_dir_).string()),
      std::string::npos)
      << second.output();
  const json::object status = read_status(status_file);
  EXPECT_EQ(status.at("pid"), first.pid());
  EXPECT_EQ(status.at("state"), "running");

  // Aborted: the page hangs through the wait window.
  first.interrupt();
  ASSERT_TRUE(first.wait_for_output("[INFO] 停止信号已发送，请稍候…", STOP_LINE_TIMEOUT));
  first.interrupt();
  EXPECT_EQ(first.wait_exit(stop_hang_limit(0)), 130) << first.output();
}

// Failures that every later start would meet again end the runner at once with exit
// status 3, which the service does not restart: a page profile that cannot be read, and a
// selector of the page profile that the page refuses, which the
// run names with the profile's file after its first round instead of trying round after
// round.
TEST_F(RunWorkerTest, FailuresNoRestartCanCureEndTheRunnerWithStatus3) {
  testing::ChatServer server;
  std::ofstream(work_dir_ / "page.json") << R"({"input_selectors": ["textarea[[["]})";
  const fs::path profile = fs::canonical(work_dir_ / "page.json");
  json::object missing_profile = quick_run(server, 0);
  missing_profile["page_profile"] = "missing.json";
  json::object refused_selector = quick_run(server, 0);
  refused_selector["page_profile"] = "page.json";
  refused_selector["auto_restart"] = true;
  refused_selector["restart_delay"] = 0;
  const struct {
    const char* what;
    json::object params;
    Screen screen;
    Variables variables;
    std::vector<std::string> said;
  } cases[] = {
      {"a page profile that cannot be read",
       missing_profile,
       Screen::kTestDisplay,
       {},
       {"无法读取页面配置文件：missing.json"}},
      {"a refused selector",
       refused_selector,
       Screen::kTestDisplay,
       {},
       {"[FATAL] 后台崩溃：页面不接受选择器 textarea[[[：",
        "（页面配置：" + profile.string() + "）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunWorkerProcess run(work_dir_, c.params, c.screen, nullptr, c.variables);
    EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 3) << run.output();
    const std::string output = run.output();
    EXPECT_TRUE(in_order(output, c.said)) << output;
    EXPECT_EQ(occurrences(output, "[FATAL]"), c.said.front().starts_with("[FATAL]") ? 1u : 0u)
        << output;
    EXPECT_EQ(output.find("自动重启"), std::string::npos) << output;
    EXPECT_EQ(output.find("[ERROR p1]"), std::string::npos) << output;
  }
  EXPECT_TRUE(server.records("submit").empty());
}

// An executable file `name` in `folder` (made when missing) holding `script`.
void write_script(const fs::path& folder, const std::string& name, const std::string& script) {
  fs::create_directories(folder);
  std::ofstream(folder / name) << script;
  fs::permissions(folder / name, fs::perms::owner_all);
}

// The address space a service may hold the runner to.
#if defined(__SANITIZE_ADDRESS__)
constexpr rlim_t HELD_ADDRESS_SPACE = RLIM_INFINITY;  // its shadow memory needs terabytes
#else
constexpr rlim_t HELD_ADDRESS_SPACE = rlim_t{2} << 30;
#endif

// Each cause ends the runner, before any browser starts, with the status that says what
// may mend it: 3 for what no restart cures (Xvfb not installed), 2 for content the user
// must change (a prompts file that is no text; templates that stand for gigabytes, refused
// at once in a runner held to 2 GiB), 1 for what may pass by itself (an Xvfb that ends
// before it is ready, or is slow to get ready on a loaded machine; a prompts file on a
// share not yet mounted at boot).
TEST_F(RunWorkerTest, ExitStatusesFollowTheirCauses) {
  write_script(work_dir_ / "failing-xvfb", "Xvfb", "#!/bin/sh\nexit 1\n");
  write_script(work_dir_ / "silent-xvfb", "Xvfb", "#!/bin/sh\nexec /bin/sleep 60\n");
  fs::create_directories(work_dir_ / "no-xvfb");
  fs::create_directories(work_dir_ / "wildcards");
  std::ofstream(work_dir_ / "wildcards" / "长.txt") << std::string(64 * 1024, 'a') << '\n'
                                                    << std::string(64 * 1024, 'b') << '\n';
  std::ofstream(work_dir_ / "binary.txt") << std::string("\0\x01\x02", 3);
  const json::object run = {{"start_url", "http://127.0.0.1:1/chat/"},
                            {"prompts", json::array{PROMPT}}};
  auto with = [&](const char* key, json::value value) {
    json::object params = run;
    if (std::string_view(key) == "prompts_file") params.erase("prompts");
    params[key] = std::move(value);
    return params;
  };
  json::object long_prompts = with("expand_templates", true);
  std::string references;
  for (int i = 0; i < 16; ++i) references += "__长__";
  long_prompts["prompts"] = json::array{"短", json::string(references)};
  const auto path_of = [&](const char* folder) {
    return Variables{{"PATH", (work_dir_ / folder).string()}};
  };
  const struct {
    const char* what;
    json::object params;
    Screen screen;
    Variables variables;
    int status;
    std::string said;
  } cases[] = {
      {"Xvfb not installed", run, Screen::kNone, path_of("no-xvfb"), 3,
       "无法启动虚拟显示（Xvfb）：找不到 Xvfb（请安装 xvfb 软件包）"},
      {"an Xvfb that ends before it is ready", run, Screen::kNone, path_of("failing-xvfb"), 1,
       "无法启动虚拟显示（Xvfb）：它没有运行"},
      {"an Xvfb slow to get ready", run, Screen::kNone, path_of("silent-xvfb"), 1,
       "秒内没有报告显示编号"},
      {"a prompts file on a share not yet mounted",
       with("prompts_file", "/nonexistent-share/prompts.txt"),
       Screen::kTestDisplay,
       {},
       1,
       "参数“prompts_file”：找不到提示词文件 /nonexistent-share/prompts.txt"},
      {"a prompts file that is no text",
       with("prompts_file", "binary.txt"),
       Screen::kTestDisplay,
       {},
       2,
       "参数“prompts_file”：提示词文件 binary.txt"},
      {"templates that stand for gigabytes",
       long_prompts,
       Screen::kTestDisplay,
       {},
       2,
       "参数“prompts”：提示词第 2 行第 1 列：展开后的提示词共超过 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunWorkerProcess runner(work_dir_, c.params, c.screen, nullptr, c.variables,
                            HELD_ADDRESS_SPACE);
    EXPECT_EQ(runner.wait_exit(ROUND_START_TIMEOUT), c.status) << runner.output();
    EXPECT_NE(runner.output().find(c.said), std::string::npos) << runner.output();
    EXPECT_EQ(runner.output().find("[INFO] 启动浏览器"), std::string::npos) << runner.output();
  }
}

// A second run of a plan that is done decides so before anything starts: on a computer
// without a display it starts no virtual display (here none could start), ends at once
// with the plan's line and status 0, and its status file keeps the first run's last save
// and tabs, with the plan's figures, instead of "never saved".
TEST_F(RunWorkerTest, ARunOfAFinishedPlanStartsNoDisplayAndKeepsTheLastFigures) {
  testing::ChatServer server(json::object{{"rounds", one_picture_each(1)}});
  json::object params = quick_run(server, 0);
  params["target_per_prompt"] = 1;
  const std::string done = "[DONE] 所有提示词都已达到目标张数：1 条 × 1 张";
  const fs::path status_file = work_dir_ / DEFAULT_STATUS_FILE;
  RunWorkerProcess first(work_dir_, params);
  ASSERT_EQ(first.wait_exit(ROUND_START_TIMEOUT), 0) << first.output();
  EXPECT_EQ(occurrences(first.output(), done), 1u) << first.output();
  const json::object before = read_status(status_file);
  ASSERT_TRUE(before.at("last_saved_at").is_string()) << json::serialize(before);

  fs::create_directories(work_dir_ / "no-xvfb");
  RunWorkerProcess second(work_dir_, params, Screen::kNone, nullptr,
                          {{"PATH", (work_dir_ / "no-xvfb").string()}});
  ASSERT_EQ(second.wait_exit(REFUSAL_TIMEOUT), 0) << second.output();
  EXPECT_EQ(occurrences(second.output(), done), 1u) << second.output();
  EXPECT_EQ(second.output().find("虚拟显示"), std::string::npos) << second.output();
  const json::object after = read_status(status_file);
  EXPECT_EQ(after.at("state"), "stopped");
  EXPECT_EQ(after.at("last_saved_at"), before.at("last_saved_at"));
  EXPECT_EQ(after.at("tabs"), before.at("tabs"));
  EXPECT_EQ(after.at("plan"), json::parse(R"({"prompts_done": 1, "prompts": 1, "pictures": 1,
                                              "pictures_wanted": 1})"));
}

// A runner whose loop hangs in a folder call (held by the test, as a share that went away
// holds mkdir) stops rewriting its status file while its process lives: "updated_at" ages
// past the heartbeat and the beats that drive it, so that a monitor's rule ("older than a
// minute: dead") fires. Let go, the loop goes on: its round saves its picture.
TEST_F(RunWorkerTest, ALoopHeldInAFolderCallLeavesTheHeartbeatToAge) {
  testing::ChatServer server(json::object{{"rounds", one_picture_each(1)}});
  const fs::path hold = work_dir_ / "hold";
  std::ofstream(hold) << "held";
  RunWorkerProcess run(work_dir_, quick_run(server, 1), Screen::kTestDisplay, nullptr,
                       {{HOLD_FOLDER_CALLS_FOR_TESTING_ENV, hold.string()}});
  ASSERT_TRUE(run.wait_for_output("[INFO] 页签 1/1 就绪", ROUND_START_TIMEOUT)) << run.output();
  const fs::path status_file = work_dir_ / DEFAULT_STATUS_FILE;
  const auto age = [&] {
    return fs::file_time_type::clock::now() - fs::last_write_time(status_file);
  };
  const auto stale = STATUS_HEARTBEAT_PERIOD + STATUS_BEAT_PERIOD + std::chrono::seconds(5);
  // Only catches a hang: well before a minute on any machine.
  EXPECT_TRUE(poll_until([&] { return age() > stale; }, std::chrono::minutes(1)));
  EXPECT_FALSE(run.exit_status()) << run.output();
  fs::remove(hold);
  EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
  EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), 1u);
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

// --check-page reports on the page and submits nothing; it ends by itself with status 0
// and leaves no status file.
TEST_F(RunWorkerTest, CheckPageReportsOnThePageWithoutARound) {
  testing::ChatServer server;
  RunWorkerProcess run(work_dir_, {{"start_url", server.url("/chat/")}}, Screen::kTestDisplay,
                       "--check-page");
  EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
  EXPECT_TRUE(in_order(run.output(), {"[CHECK] 输入框：\"textarea\" 找到了可见的元素。",
                                      "[CHECK] 提交按钮：{\"text\":\"发送\"} 找到了可见的按钮。",
                                      "[DONE] 页面检查完成。", "[DONE] 浏览器关闭。"}))
      << run.output();
  EXPECT_TRUE(server.records("submit").empty());
  EXPECT_TRUE(fs::exists(work_dir_ / "run.log"));
  EXPECT_FALSE(fs::exists(work_dir_ / "logs/marlowen-run.status.json"));
}

// With auto_restart, a browser killed twice from outside (as a crash ends it) is started
// again twice, with the window's lines, and the picture of every round that a browser
// finished is saved; Ctrl-C in the last attempt's rest then ends the run as asked.
TEST_F(RunWorkerTest, ASupervisedRunRestartsAfterEachBrowserCrash) {
  constexpr int CRASHES = 2;
  testing::ChatServer server(json::object{{"rounds", one_picture_each(CRASHES + 1)}});
  json::object params = quick_run(server, 0);
  params["interval"] = 60;  // the browser is killed in the rest after each round
  params["auto_restart"] = true;
  params["restart_delay"] = 0;
  RunWorkerProcess run(work_dir_, params);
  // The round numbers go on over the attempts.
  const auto saved = [](size_t round) { return "[SAVED r" + std::to_string(round) + " p1] "; };
  for (size_t rest = 1; rest <= CRASHES + 1; ++rest) {
    // The round's picture may come after its window, in the rest: the kill waits for it.
    ASSERT_TRUE(run.wait_for_output(saved(rest), ROUND_START_TIMEOUT)) << run.output();
    ASSERT_TRUE(run.wait_for_output("[INFO p1] 休息", ROUND_START_TIMEOUT, rest)) << run.output();
    if (rest <= CRASHES) {
      ASSERT_GE(testing::signal_browsers_of(run.pid(), SIGKILL), 1);
    }
  }
  run.interrupt();
  EXPECT_EQ(run.wait_exit(stop_hang_limit(0)), 0) << run.output();
  const std::string output = run.output();
  const std::string crashed = "[FATAL] 后台崩溃：";
  const std::string restart = "[INFO] 0s 后自动重启…";
  EXPECT_TRUE(in_order(output, {saved(1), crashed, restart, saved(2), crashed, restart, saved(3),
                                "[INFO] 停止信号已发送，请稍候…", "[DONE] 浏览器关闭。"}))
      << output;
  EXPECT_EQ(occurrences(output, crashed), size_t{CRASHES}) << output;
  EXPECT_EQ(server.records("submit").size(), size_t{CRASHES + 1});
  EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), size_t{CRASHES + 1});
  const json::object status = read_status(work_dir_ / DEFAULT_STATUS_FILE);
  EXPECT_EQ(status.at("state"), "stopped");
  EXPECT_EQ(status.at("attempt"), CRASHES + 1);
  EXPECT_EQ(status.at("saved"), CRASHES + 1);
  EXPECT_EQ(testing::processes_naming((work_dir_ / PROFILE_DIR).string()), 0u);
}

// The page profile is read once, when the runner starts: a restart after a browser crash
// uses it as it was read, although its file has gone meanwhile (a share that is briefly
// away), and the redesigned page it fits goes on giving pictures.
TEST_F(RunWorkerTest, ARestartUsesThePageProfileReadAtTheStart) {
  testing::ChatServer server(json::object{{"button", "renamed"}, {"rounds", one_picture_each(2)}});
  std::ofstream(work_dir_ / "page.json")
      << R"({"submit_selectors": [{"text": "提交问题"}, {"text": "发送"}]})";
  json::object params = quick_run(server, 0);
  params["page_profile"] = "page.json";
  params["interval"] = 60;  // the browser is killed in the rest after the first round
  params["auto_restart"] = true;
  params["restart_delay"] = 0;
  RunWorkerProcess run(work_dir_, params);
  ASSERT_TRUE(run.wait_for_output("[INFO p1] 休息", ROUND_START_TIMEOUT)) << run.output();
  fs::remove(work_dir_ / "page.json");
  ASSERT_GE(testing::signal_browsers_of(run.pid(), SIGKILL), 1);
  ASSERT_TRUE(run.wait_for_output("[INFO p1] 休息", ROUND_START_TIMEOUT, 2)) << run.output();
  run.interrupt();
  EXPECT_EQ(run.wait_exit(stop_hang_limit(0)), 0) << run.output();
  EXPECT_EQ(occurrences(run.output(), "[FATAL] 后台崩溃："), 1u) << run.output();
  EXPECT_EQ(server.records("submit").size(), 2u);
  EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), 2u);
}

// The last "[STAT] <rounds> <saved>" line of `output`, as its two numbers.
std::pair<int64_t, int64_t> last_stat(const std::string& output) {
  const size_t at = output.rfind("[STAT] ");
  if (at == std::string::npos) return {-1, -1};
  std::istringstream numbers(output.substr(at + 7));
  std::pair<int64_t, int64_t> stat{-1, -1};
  numbers >> stat.first >> stat.second;
  return stat;
}

// A round limit is a total over the run's automatic restarts. A browser killed in the
// middle of a round, twice, under a limit of 4 rounds: the rounds cut short end without a
// line of their own, the browser's end is said once, the next attempt goes on with the
// next round's number and prompt, and the run ends after round 4, with 4 prompts
// submitted at most. The runner's totals and its summary count every attempt.
TEST_F(RunWorkerTest, ARoundLimitCountsTheRoundsOfEveryAttempt) {
  constexpr int LIMIT = 4;
  constexpr int CRASHES = 2;
  constexpr int WAIT_WINDOW_SEC = 8;  // the kill comes long before a window ends
  testing::ChatServer server(json::object{{"rounds", one_picture_each(LIMIT)}});
  json::object params = quick_run(server, LIMIT);
  params["wait_after_submit"] = WAIT_WINDOW_SEC;
  params["mode"] = "cycle";
  json::array prompts;
  for (const char* mark : {"甲", "乙", "丙", "丁", "戊"})
    prompts.push_back(json::string(PROMPT + std::string(mark)));
  params["prompts"] = prompts;
  params["auto_restart"] = true;
  params["restart_delay"] = 0;
  RunWorkerProcess run(work_dir_, params);
  for (int round = 1; round <= CRASHES; ++round) {
    ASSERT_TRUE(
        run.wait_for_output("[ROUND " + std::to_string(round) + " p1] 已提交", ROUND_START_TIMEOUT))
        << run.output();
    ASSERT_GE(testing::signal_browsers_of(run.pid(), SIGKILL), 1);
  }
  EXPECT_EQ(run.wait_exit(CRASHES * ROUND_START_TIMEOUT), 0) << run.output();
  const std::string output = run.output();

  const std::string gone = "[WARN] 浏览器已意外退出，并非由本程序关闭。";
  const std::string crashed = "[FATAL] 后台崩溃：浏览器已意外退出\n";
  const std::string restart = "[INFO] 0s 后自动重启…";
  std::vector<std::string> expected;
  for (int round = 1; round <= LIMIT; ++round) {
    expected.push_back("[ROUND " + std::to_string(round) + " p1] 提示词：" +
                       json::value_to<std::string>(prompts[round - 1]));
    if (round <= CRASHES) expected.insert(expected.end(), {gone, crashed, restart});
  }
  EXPECT_TRUE(in_order(output, expected)) << output;
  EXPECT_EQ(occurrences(output, crashed), size_t{CRASHES}) << output;
  // Every file is named by its absolute path, the round folders as the pictures.
  const fs::path round_3 = fs::absolute(work_dir_ / "outputs" / today_str() / "r003");
  EXPECT_EQ(occurrences(output, "[ROUND 3 p1] 保存目录：" + round_3.string() + "\n"), 1u) << output;
  EXPECT_EQ(occurrences(output, "[SAVED r3 p1] " + round_3.string() + "/"), 1u) << output;
  for (const char* never : {"[ERROR", "重新打开页签", "自动滚动异常", "[ROUND 5 "}) {
    EXPECT_EQ(output.find(never), std::string::npos) << never << "\n" << output;
  }
  std::vector<std::string> typed, first_prompts;
  for (const auto& r : server.records("submit")) {
    typed.push_back(json::value_to<std::string>(r.at("prompt")));
  }
  for (int round = 0; round < LIMIT; ++round) {
    first_prompts.push_back(json::value_to<std::string>(prompts[round]));
  }
  EXPECT_EQ(typed, first_prompts);

  const size_t saved = saved_pictures(work_dir_ / "outputs");
  EXPECT_EQ(last_stat(output), (std::pair<int64_t, int64_t>{LIMIT - CRASHES, saved})) << output;
  const std::string summary = "[DONE] 本次运行：轮次 " + std::to_string(LIMIT - CRASHES) +
                              "，新保存 " + std::to_string(saved) + " 张，";
  EXPECT_EQ(occurrences(output, summary), 1u) << output;
  EXPECT_EQ(occurrences(read_file(work_dir_ / "run.log"), summary), 1u);
}

// On a computer without a display, run-worker starts a virtual X server of its own for
// the browser, which then saves the page's pictures, and ends the server with the run.
TEST_F(RunWorkerTest, WithoutADisplayItShowsTheBrowserOnOneOfItsOwn) {
  testing::ChatServer server(json::object{{"rounds", one_picture_each(1)}});
  RunWorkerProcess run(work_dir_, quick_run(server, 1), Screen::kNone);
  ASSERT_TRUE(run.wait_for_output("已启动虚拟显示", ROUND_START_TIMEOUT)) << run.output();
  const std::vector<pid_t> servers = x_servers_of(run.pid());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
  EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), 1u);
  EXPECT_FALSE(is_running(servers.front()));
}

// A display that the environment names but that does not serve (a desktop session's,
// left behind after its user signed out; one whose cookie the runner lacks) is named and
// replaced by a virtual X server of the runner's own, which lets in only the holders of
// its cookie: the browser, which then saves the page's pictures.
TEST_F(RunWorkerTest, ADisplayThatDoesNotServeIsReplacedByOneOfItsOwn) {
  const fs::path no_cookie = work_dir_ / "empty-authority";
  std::ofstream{no_cookie};
  const std::string gone = ":" + std::to_string(testing::unused_display_number(5000));
  const std::string ours = std::getenv("DISPLAY");
  const struct {
    const char* what;
    Variables variables;
    std::string display;
  } cases[] = {
      {"a display that is gone", {{"DISPLAY", gone}}, gone},
      {"a display that refuses the runner", {{"XAUTHORITY", no_cookie.string()}}, ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ChatServer server(json::object{{"rounds", one_picture_each(1)}});
    fs::remove_all(work_dir_ / "outputs");
    RunWorkerProcess run(work_dir_, quick_run(server, 1), Screen::kTestDisplay, nullptr,
                         c.variables);
    const std::string line =
        "[WARN] 显示器 " + c.display +
        " 无法使用（X 服务器没有运行，或不接受本程序的连接），已启动虚拟显示 :";
    ASSERT_TRUE(run.wait_for_output(line, ROUND_START_TIMEOUT)) << run.output();
    EXPECT_EQ(x_servers_of(run.pid()).size(), 1u);
    const fs::path cookie = work_dir_ / VIRTUAL_DISPLAY_COOKIE_FILE;
    EXPECT_EQ(fs::status(cookie).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
    EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), 1u);
    EXPECT_FALSE(fs::exists(cookie));
  }
}

// A monitoring script that reads the status file while the run rewrites it always finds
// one whole JSON object, sees the run start and run, and finds it "stopped" at its end.
TEST_F(RunWorkerTest, TheStatusFileIsWholeWheneverItIsReadAndEndsStopped) {
  testing::ChatServer server(json::object{{"rounds", one_picture_each(2)}});
  json::object params = quick_run(server, 2);
  params["status_file"] = "status/now.json";
  const fs::path path = work_dir_ / "status" / "now.json";
  RunWorkerProcess run(work_dir_, params);
  std::set<std::string> states;
  std::optional<int> exit_status;
  const auto give_up = Clock::now() + 2 * ROUND_START_TIMEOUT;
  while (!(exit_status = run.exit_status()) && Clock::now() < give_up) {
    std::string text;
    try {
      text = read_file(path);
    } catch (const fs::filesystem_error&) {
      ASSERT_TRUE(states.empty()) << "the status file went away";
      continue;
    }
    boost::system::error_code ec;
    const json::value status = json::parse(text, ec);
    ASSERT_FALSE(ec) << "half a status: " << text;
    states.emplace(status.at("state").as_string());
  }
  ASSERT_EQ(exit_status, 0) << run.output();
  EXPECT_TRUE(states.count("starting") && states.count("running")) << json::value_from(states);
  const json::object status = read_status(path);
  EXPECT_EQ(status.at("state"), "stopped");
  EXPECT_FALSE(status.contains("reason"));
  EXPECT_EQ(status.at("attempt"), 1);
  EXPECT_EQ(status.at("rounds"), 2);
  EXPECT_EQ(status.at("saved"), 2);
  EXPECT_TRUE(status.at("last_saved_at").is_string());
  EXPECT_EQ(status.at("tabs"), json::parse(R"({"p1": {"warning": null}})"));
  EXPECT_EQ(status.at("pid"), run.pid());
  EXPECT_EQ(status.at("host"), json::value(host_name()));
  EXPECT_TRUE(status.at("started_at").is_string());
  EXPECT_TRUE(status.at("updated_at").is_string());
  EXPECT_EQ(status.at("library"), "on");
}

// A runner killed outright (as by the out-of-memory killer) cannot write its end: its
// status file still says it runs, but names a process that is gone, which is how a
// monitor tells it dead.
TEST_F(RunWorkerTest, AKilledRunnerIsToldByAProcessThatIsGone) {
  testing::ChatServer server(json::object{{"busy_ms", 60'000}});
  json::object params = quick_run(server, 1);
  params["wait_after_submit"] = 60;
  RunWorkerProcess run(work_dir_, params);
  const fs::path status_file = work_dir_ / DEFAULT_STATUS_FILE;
  ASSERT_TRUE(wait_for_state(status_file, "running", ROUND_START_TIMEOUT)) << run.output();
  ::kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.wait_exit(REFUSAL_TIMEOUT), 128 + SIGKILL);
  const json::object status = read_status(status_file);
  EXPECT_EQ(status.at("state"), "running");
  const auto pid = static_cast<pid_t>(status.at("pid").as_int64());
  EXPECT_EQ(pid, run.pid());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
  // The browser is ended with its runner, and its helpers after it: none of them outlives
  // the kill (and none writes into the folder the test then removes).
  EXPECT_TRUE(wait_for_no_process_naming((work_dir_ / PROFILE_DIR).string(), REFUSAL_TIMEOUT));
}

// A datagram socket of the test's own, as a service manager listens for its services'
// notifications, removed at its end.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    fs::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }
  // The messages that have come since the last call, in their order.
  std::vector<std::string> take() {
    std::vector<std::string> messages;
    char buffer[4096];
    for (ssize_t size; (size = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) {
      messages.emplace_back(buffer, static_cast<size_t>(size));
    }
    return messages;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Started by a service manager that listens and keeps a watchdog, the runner says it is
// ready once its first tab is, keeps its status line current to the end of the run, and
// feeds the watchdog while it runs.
TEST_F(RunWorkerTest, AServiceManagerHearsReadyStatusAndWatchdog) {
  testing::ChatServer server(json::object{{"rounds", one_picture_each(2)}});
  NotifySocket manager(work_dir_ / "notify.sock");
  ASSERT_TRUE(manager.bound());
  constexpr std::chrono::milliseconds WATCHDOG{1000};
  RunWorkerProcess run(work_dir_, quick_run(server, 2), Screen::kTestDisplay, nullptr,
                       {{"NOTIFY_SOCKET", manager.path().string()},
                        {"WATCHDOG_USEC", std::to_string(WATCHDOG.count() * 1000)}});
  std::vector<std::string> heard;
  std::optional<int> exit_status;
  bool tab_ready_before_ready = false;
  const auto give_up = Clock::now() + 2 * ROUND_START_TIMEOUT;
  while (!(exit_status = run.exit_status()) && Clock::now() < give_up) {
    for (std::string& message : manager.take()) {
      if (message == "READY=1")
        tab_ready_before_ready = run.output().find("[INFO] 页签 1/1 就绪") != std::string::npos;
      heard.push_back(std::move(message));
    }
    std::this_thread::sleep_for(POLL_PERIOD);
  }
  for (std::string& message : manager.take()) heard.push_back(std::move(message));
  ASSERT_EQ(exit_status, 0) << run.output();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "READY=1"), 1) << json::value_from(heard);
  EXPECT_TRUE(tab_ready_before_ready);
  std::vector<std::string> statuses;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(statuses),
               [](const std::string& m) { return m.starts_with("STATUS="); });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "STATUS=starting：0 轮，已保存 0 张");
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const std::string& m) {
    return m.starts_with("STATUS=running：");
  })) << json::value_from(statuses);
  EXPECT_EQ(statuses.back(), "STATUS=stopped：2 轮，已保存 2 张");
  EXPECT_GE(std::count(heard.begin(), heard.end(), "WATCHDOG=1"), 2) << json::value_from(heard);
}

// A sign-in wall that nobody can see to ends the runner at once with its own exit status,
// which the service does not restart, even with restarts on: the log names the wall, the
// status file and the service manager say "needs_person" with the page's words, and the
// notify command hears of the wall and of the end, one JSON object each.
TEST_F(RunWorkerTest, ASignInWallEndsTheRunnerWithItsOwnStatusAndTellsWhoListens) {
  testing::ChatServer server(json::object{{"wall_after", 1}});
  NotifySocket manager(work_dir_ / "notify.sock");
  ASSERT_TRUE(manager.bound());
  const fs::path heard = work_dir_ / "heard.jsonl";
  json::object params = quick_run(server, 3);
  params["auto_restart"] = true;
  params["restart_delay"] = 0;
  // Appends what it reads to the file: its program and arguments, no shell line of ours.
  params["notify_command"] = json::array{"/bin/sh", "-c", "cat >> \"$0\"", heard.string()};
  RunWorkerProcess run(work_dir_, params, Screen::kTestDisplay, nullptr,
                       {{"NOTIFY_SOCKET", manager.path().string()}});
  EXPECT_EQ(run.wait_exit(2 * ROUND_START_TIMEOUT), 5) << run.output();
  const std::string wall = "页面要求登录或验证：“登录后即可继续使用 登录”";
  const std::string output = run.output();
  EXPECT_TRUE(in_order(output, {"[WARN p1] " + wall + "，已暂停提交提示词。",
                                "[WARN] " + wall + "，无人处理，运行结束"}))
      << output;
  EXPECT_EQ(output.find("[FATAL]"), std::string::npos) << output;
  EXPECT_EQ(output.find("自动重启"), std::string::npos) << output;
  EXPECT_EQ(server.records("submit").size(), 1u);

  const json::object status = read_status(work_dir_ / DEFAULT_STATUS_FILE);
  EXPECT_EQ(status.at("state"), "needs_person");
  EXPECT_EQ(status.at("reason"), "页面要求登录或验证");
  EXPECT_EQ(status.at("text"), "登录后即可继续使用 登录");
  std::vector<std::string> statuses;
  for (std::string& message : manager.take()) {
    if (message.starts_with("STATUS=")) statuses.push_back(std::move(message));
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "STATUS=needs_person：0 轮，已保存 0 张，" + wall);

  std::vector<json::object> notices;
  std::istringstream lines(read_file(heard));
  for (std::string line; std::getline(lines, line);)
    notices.push_back(json::parse(line).as_object());
  ASSERT_EQ(notices.size(), 2u) << read_file(heard);
  EXPECT_EQ(notices[0].at("event"), "needs_person");
  EXPECT_EQ(notices[0].at("text"), "登录后即可继续使用 登录");
  EXPECT_EQ(notices[1].at("event"), "ended");
  EXPECT_EQ(notices[1].at("state"), "needs_person");
  for (const json::object& notice : notices) {
    EXPECT_EQ(notice.at("host"), json::value(host_name()));
    EXPECT_EQ(notice.at("folder"), json::value(fs::canonical(work_dir_).string()));
    EXPECT_EQ(notice.at("rounds"), 0);
    EXPECT_EQ(notice.at("saved"), 0);
    EXPECT_TRUE(notice.at("at").is_string());
  }
}

// Two programs with output folders of their own share one library on a server, as on
// two computers: the second saves none of the pictures the first saved, and keeps its
// larger copy of one as a file of its own, which the first one's check then lists as
// taken over, removing nothing.
TEST_F(RunWorkerTest, ProgramsSharingALibrarySaveEachPictureOnce) {
  testing::PostgresServer database;
  database.create_database("pictures");
  const std::string url = database.connection_string("pictures");
  using testing::generated_picture;
  const struct {
    const char* folder;
    json::array pictures;
  } runs[] = {
      {"first",
       {generated_picture("a", 51, 540, 960, "JPEG"), generated_picture("b", 52, 540, 960, "PNG")}},
      {"second",
       {generated_picture("a", 51, 540, 960, "WEBP"),
        generated_picture("b", 52, 1080, 1920, "JPEG"),
        generated_picture("c", 53, 540, 960, "PNG")}},
  };
  std::vector<std::string> outputs;
  for (const auto& r : runs) {
    testing::ChatServer server(json::object{{"rounds", json::array{r.pictures}}});
    json::object params = quick_run(server, 1);
    params["wait_after_submit"] = 2;
    params["library_url"] = url;
    fs::create_directories(work_dir_ / r.folder);
    RunWorkerProcess run(work_dir_ / r.folder, params);
    ASSERT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
    outputs.push_back(run.output());
  }
  const fs::path first = work_dir_ / "first" / "outputs";
  const fs::path second = work_dir_ / "second" / "outputs";
  EXPECT_EQ(saved_pictures(first), 2u);
  EXPECT_EQ(saved_pictures(second), 2u) << outputs[1];  // the larger b, and c
  const std::string skipped = "[SKIP r1 p1] 图库中已有（" + host_name() + "）：" + first.string();
  EXPECT_EQ(occurrences(outputs[1], skipped), 1u) << outputs[1];
  EXPECT_EQ(occurrences(outputs[1], "[UPDATED r1 p1] " + second.string() + "/"), 1u) << outputs[1];
  EXPECT_EQ(occurrences(outputs[1], "[SAVED r1 p1] "), 1u) << outputs[1];

  const ToolRun first_check = run_library_tool(work_dir_, {"check", "--library", url, first});
  EXPECT_EQ(first_check.status, 1) << first_check.output;
  EXPECT_EQ(occurrences(first_check.output, "已由别处更大的副本取代，可以删除：" + first.string()),
            1u)
      << first_check.output;
  EXPECT_EQ(saved_pictures(first), 2u);
  const ToolRun second_check = run_library_tool(work_dir_, {"check", "--library", url, second});
  EXPECT_EQ(second_check.status, 0) << second_check.output;
}

// Two runners on one shared library run one plan of 4 prompts × 3 pictures, each round
// bringing one new picture: both end by themselves once the plan is done, with every
// prompt at its target or at most a round over per runner. Then a runner killed in the
// middle of a round leaves its claim behind, and the other finishes the plan alone.
TEST_F(RunWorkerTest, RunnersSharingAPlanDivideItAndOneFinishesWhatAKilledOneLeft) {
  testing::PostgresServer database;
  const std::vector<std::string> prompts = {"春天的山谷，清晨", "夏天的海边，正午",
                                            "秋天的森林，傍晚", "冬天的村庄，深夜"};
  constexpr int64_t TARGET = 3;
  constexpr int64_t RUNNERS = 2;
  const std::string done = "[DONE] 所有提示词都已达到目标张数：4 条 × 3 张";
  // A page whose every answer is one new picture, other than any other page's.
  const auto page_of = [](int seeds) {
    json::array rounds;
    for (int k = 0; k < 24; ++k) {
      json::object shown = testing::generated_picture(("s" + std::to_string(seeds + k)).c_str(),
                                                      seeds + k, 540, 960, "PNG");
      shown["show_after_ms"] = 500;
      rounds.push_back(json::array{shown});
    }
    return json::object{{"rounds", rounds}};
  };
  int seeds = 1000;
  for (const bool kill_one : {false, true}) {
    SCOPED_TRACE(kill_one ? "one runner killed" : "both run to the end");
    const std::string name = kill_one ? "killed" : "both";
    database.create_database(name);
    const std::string url = database.connection_string(name);
    std::vector<std::unique_ptr<testing::ChatServer>> servers;
    std::vector<std::unique_ptr<RunWorkerProcess>> runners;
    for (int64_t k = 0; k < RUNNERS; ++k) {
      servers.push_back(std::make_unique<testing::ChatServer>(page_of(seeds += 100)));
      json::object params = quick_run(*servers.back(), 0);
      params["prompts"] = json::value_from(prompts);
      params["mode"] = "cycle";
      params["target_per_prompt"] = TARGET;
      params["wait_after_submit"] = 2;
      params["library_url"] = url;
      const fs::path folder = work_dir_ / (name + std::to_string(k));
      fs::create_directories(folder);
      runners.push_back(
          std::make_unique<RunWorkerProcess>(folder, params, Screen::kTestDisplay, nullptr,
                                             Variables{{CLAIM_EXPIRY_FOR_TESTING_ENV, "5"}}));
    }
    if (kill_one) {
      // Killed while its second round listens: its claim stays in the library.
      ASSERT_TRUE(runners[0]->wait_for_output("[ROUND 2 p1] 已提交", ROUND_START_TIMEOUT))
          << runners[0]->output();
      ::kill(runners[0]->pid(), SIGKILL);
      EXPECT_EQ(runners[0]->wait_exit(REFUSAL_TIMEOUT), 128 + SIGKILL);
      EXPECT_TRUE(wait_for_no_process_naming((work_dir_ / (name + "0") / PROFILE_DIR).string(),
                                             REFUSAL_TIMEOUT));
    }
    for (size_t k = kill_one ? 1 : 0; k < runners.size(); ++k) {
      // Generous: the plan takes a dozen rounds of a few seconds on a loaded machine.
      ASSERT_EQ(runners[k]->wait_exit(4 * ROUND_START_TIMEOUT), 0) << runners[k]->output();
      EXPECT_EQ(occurrences(runners[k]->output(), done), 1u) << runners[k]->output();
    }
    const auto library = PictureLibrary::open(work_dir_ / (name + "1") / "outputs", url);
    const std::vector<PromptCount> counts = library->plan_counts(plan_id(prompts, TARGET));
    ASSERT_EQ(counts.size(), prompts.size());
    for (const PromptCount& count : counts) {
      EXPECT_GE(count.pictures, TARGET);
      EXPECT_LE(count.pictures, TARGET + RUNNERS);
    }
  }
}

// A library server that goes away in the middle of a run costs no picture: the run says so
// once and saves the rest as files alone, which `index` adopts once the server is back.
TEST_F(RunWorkerTest, ALibraryServerThatGoesAwayCostsNoPicture) {
  testing::PostgresServer database;
  database.create_database("pictures");
  const std::string url = database.connection_string("pictures");
  constexpr int ROUNDS = 3;
  testing::ChatServer server(json::object{{"rounds", one_picture_each(ROUNDS)}});
  json::object params = quick_run(server, ROUNDS);
  params["library_url"] = url;
  RunWorkerProcess run(work_dir_, params);
  ASSERT_TRUE(run.wait_for_output("[SAVED r1 p1] ", ROUND_START_TIMEOUT)) << run.output();
  database.kill_server();
  ASSERT_EQ(run.wait_exit(ROUND_START_TIMEOUT), 0) << run.output();
  const std::string output = run.output();
  const std::string away =
      "[WARN] 图库暂不可用，本次运行照常保存图片，之后可用 marlowen-library index 补登：";
  EXPECT_EQ(occurrences(output, away), 1u) << output;
  EXPECT_TRUE(in_order(output, {"[SAVED r1 p1] ", away, "[SAVED r2 p1] ", "[SAVED r3 p1] "}))
      << output;
  EXPECT_EQ(saved_pictures(work_dir_ / "outputs"), size_t{ROUNDS});

  database.restart();
  const ToolRun index = run_library_tool(work_dir_, {"--library", url, "index", "outputs"});
  EXPECT_EQ(index.status, 0) << index.output;
  EXPECT_NE(index.output.find("新记入 2 张，已在图库中 1 张"), std::string::npos) << index.output;
  const ToolRun check = run_library_tool(work_dir_, {"check", "--library", url, "outputs"});
  EXPECT_EQ(check.status, 0) << check.output;
}

// Another program holds the shared library's write lock as a run starts, so that the run
// waits for it as it opens the library. A first Ctrl-C asks for a stop; the second ends the
// run at once: the library's wait is interrupted, on the server too, long before its own
// bound, and nothing else starts.
TEST_F(RunWorkerTest, ASecondCtrlCNeverWaitsOnTheLibrary) {
  testing::PostgresServer database;
  database.create_database("pictures");
  const std::string url = database.connection_string("pictures");
  PictureLibrary::open(work_dir_ / "outputs", url);  // the library is there: the run only waits
  PgConnection holder(url);
  holder.run("SELECT pg_advisory_lock($1)", PgParams().add(LIBRARY_APPLICATION_ID), "lock");
  const auto waiters = [&] {
    return holder.query_int(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted", {}, "locks");
  };
  json::object params = {{"start_url", "http://127.0.0.1:1/chat/"},
                         {"output_dir", "outputs"},
                         {"library_url", url},
                         {"prompts", json::array{PROMPT}}};
  RunWorkerProcess run(work_dir_, params);
  const auto give_up = Clock::now() + ROUND_START_TIMEOUT;
  while (waiters() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(POLL_PERIOD);
  ASSERT_EQ(waiters(), 1) << run.output();
  const std::string stop_line = "[INFO] 停止信号已发送，请稍候…";
  run.interrupt();
  ASSERT_TRUE(run.wait_for_output(stop_line, STOP_LINE_TIMEOUT)) << run.output();
  run.interrupt();
  // Well within the library's own bound (LIBRARY_BUSY_TIMEOUT_MS) for the lock.
  EXPECT_EQ(run.wait_exit(STOP_BOUND), 130) << run.output();  // as a shell reports Ctrl-C
  const std::string output = run.output();
  EXPECT_EQ(output.find("图库暂不可用"), std::string::npos) << output;
  EXPECT_EQ(output.find("[INFO] 启动浏览器"), std::string::npos) << output;
  EXPECT_EQ(output.find("[FATAL]"), std::string::npos) << output;
  const auto cancelled_by = Clock::now() + STOP_LINE_TIMEOUT;
  while (waiters() > 0 && Clock::now() < cancelled_by) std::this_thread::sleep_for(POLL_PERIOD);
  EXPECT_EQ(waiters(), 0);
}

}  // namespace
}  // namespace marlowen
