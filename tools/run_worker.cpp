// run-worker: runs one attempt of the worker without the window, for tests, soak runs,
// benchmarks and debugging.
//
//   run-worker PARAMS.json LOG_FILE
//   run-worker --version | --help
//
// Installed, it is the command `marlowen-run`; it names itself by the name it was started as.
// PARAMS.json holds an object whose keys are the run parameters' names (start_url,
// output_dir, wait_after_submit, interval, max_rounds, max_save_per_round, concurrency,
// mode, prompts, enable_916, require_916_portrait, enable_43, aspect_tol, library_dedupe);
// missing keys keep their defaults. Every log line is printed to standard output as it is
// made, every totals pair as "[STAT] <rounds> <saved>". Ctrl-C (or SIGTERM) sets the stop
// flag: the run ends after its current rounds. A second one aborts the run at once (the browser is
// closed). The first one is answered with the window's stop line. Exit status: 0 when the attempt
// ended normally, 1 when it failed (the failure's text on standard error), 2 for bad arguments, 130
// when aborted. The current folder is the working folder (its browser profile): when another
// program uses it, nothing starts and the exit status is 1.
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/log_file.h"
#include "worker/orphan_reaper.h"
#include "worker/run_params.h"
#include "worker/worker.h"
#include "worker/working_folder_lock.h"

namespace {

using marlowen::RunParams;
namespace json = boost::json;

// How often the printer thread empties the queues.
constexpr std::chrono::milliseconds kPrintPeriod{50};

// The exit status of a run aborted by a second interrupt, as a shell reports Ctrl-C.
constexpr int kAbortedStatus = 130;
// Said once on the first interrupt, as the window says it on Stop.
constexpr const char* kStopLine = "[INFO] 停止信号已发送，请稍候…";

marlowen::StopFlag g_stop;
std::atomic<int> g_interrupts{0};  // lock-free, so the signal handler may count

// The help text after its usage line.
constexpr const char* HELP_TEXT =
    "不打开窗口，运行一次收集（用于测试、长时间试运行、基准和调试）。\n"
    "\n"
    "PARAMS.json 是一个 JSON 对象，键为运行参数名，缺少的键取默认值：\n"
    "start_url、output_dir、wait_after_submit、interval、max_rounds、\n"
    "max_save_per_round、concurrency、mode、prompts、enable_916、\n"
    "require_916_portrait、enable_43、aspect_tol、library_dedupe。\n"
    "每条日志行写到标准输出，每次统计写为“[STAT] <轮数> <已保存>”；\n"
    "日志文件写到 LOG_FILE。Ctrl-C 或 SIGTERM 在当前轮结束后停止。\n"
    "\n"
    "选项：\n"
    "  --version   显示版本后退出\n"
    "  --help      显示本帮助后退出\n"
    "\n"
    "退出状态：0 正常结束；1 运行失败（原因写到标准错误）；\n"
    "2 参数错误。\n";

void on_signal(int) {
  g_stop.set();
  ++g_interrupts;
}

template <typename T>
void read_key(const json::object& obj, const char* key, T& field) {
  if (const auto* value = obj.if_contains(key)) field = json::value_to<T>(*value);
}

RunParams read_params(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const json::object obj = json::parse(text.str()).as_object();
  RunParams p;
  read_key(obj, "start_url", p.start_url);
  read_key(obj, "output_dir", p.output_dir);
  read_key(obj, "wait_after_submit", p.wait_after_submit);
  read_key(obj, "interval", p.interval);
  read_key(obj, "max_rounds", p.max_rounds);
  read_key(obj, "max_save_per_round", p.max_save_per_round);
  read_key(obj, "concurrency", p.concurrency);
  read_key(obj, "mode", p.mode);
  read_key(obj, "prompts", p.prompts);
  read_key(obj, "enable_916", p.enable_916);
  read_key(obj, "require_916_portrait", p.require_916_portrait);
  read_key(obj, "enable_43", p.enable_43);
  read_key(obj, "aspect_tol", p.aspect_tol);
  read_key(obj, "library_dedupe", p.library_dedupe);
  return p;
}

void print_queued(marlowen::LogQueue& log_q, marlowen::StatQueue& stat_q) {
  while (auto line = log_q.try_pop()) std::cout << *line << '\n';
  while (auto event = stat_q.try_pop()) {
    if (const marlowen::Totals* totals = marlowen::totals_of(*event)) {
      std::cout << "[STAT] " << totals->first << ' ' << totals->second << '\n';
    }
  }
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const std::string usage = "用法：" + name + " PARAMS.json LOG_FILE\n";
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--version") {
    std::cout << name << ' ' << MARLOWEN_VERSION << '\n';
    return 0;
  }
  if (option == "--help") {
    std::cout << usage << '\n' << HELP_TEXT;
    return 0;
  }
  if (argc != 3) {
    std::cerr << usage;
    return 2;
  }
  RunParams params;
  try {
    params = read_params(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << name << ": bad parameters: " << e.what() << '\n';
    return 2;
  }
  std::optional<marlowen::WorkingFolderLock> workdir_lock;
  try {
    workdir_lock.emplace(std::filesystem::current_path());
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << '\n';
    return 1;
  }
  marlowen::become_orphan_reaper();
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  marlowen::LogQueue log_q;
  marlowen::StatQueue stat_q;
  marlowen::EventLoop loop;  // outlives the printer, which may abort it
  std::atomic<bool> finished{false};
  bool aborted = false;
  bool stop_reported = false;
  std::thread printer([&] {
    while (!finished.load()) {
      print_queued(log_q, stat_q);
      if (!stop_reported && g_interrupts.load() >= 1) {
        stop_reported = true;
        log_q.push(kStopLine);
        marlowen::append_to_log_file(argv[2], kStopLine);
      }
      if (!aborted && g_interrupts.load() >= 2) {
        aborted = true;
        loop.request_stop();
      }
      std::this_thread::sleep_for(kPrintPeriod);
    }
  });

  std::string failure;
  try {
    loop.run(marlowen::run_worker_attempt(params, log_q, g_stop, stat_q, argv[2]));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finished.store(true);
  printer.join();
  print_queued(log_q, stat_q);
  if (aborted) return kAbortedStatus;
  if (!failure.empty()) {
    std::cerr << failure << '\n';
    return 1;
  }
  return 0;
}
