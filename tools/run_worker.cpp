// run-worker: runs the worker without the window: on a computer without a screen, and for
// tests, soak runs, benchmarks and debugging.
//
//   run-worker PARAMS.json LOG_FILE
//   run-worker --check-page PARAMS.json LOG_FILE
//   run-worker --page-profile-template | --version | --help
//
// Installed, it is the command `marlowen-run`; it names itself by the name it was started as.
// PARAMS.json holds an object whose keys are RunParams' member names; missing keys keep
// their defaults, and a file the window's rules refuse (run_params_from_json) starts
// nothing; so does a page profile (key page_profile) that cannot serve. Beside them it may
// hold the runner's own keys (RunnerParams): "auto_restart" (restart after a failed
// attempt as the window does; default one attempt), "restart_delay" and "status_file"
// (see supervised_run.h).
// --check-page checks the chat page instead of running (see page_check.h): it types and
// submits nothing, restarts nothing and writes no status file. --page-profile-template
// prints the built-in page profile, ready to edit. Every log line is printed to standard
// output as it is made, the run's totals over its attempts as "[STAT] <rounds> <saved>"
// whenever they change, and at the end the window's summary line ("[DONE] 本次运行：…"),
// which the log file gets too. Ctrl-C (or SIGTERM) sets the stop flag: the run ends after
// its current rounds. A second one aborts the run at once (the browser is closed). Each is
// answered with the window's line for the first and the second Stop. Exit status (see
// supervised_run.h): 0 when the run ended normally, 1 when a failure ended it that a later
// start may not meet (the failure's text on standard error; a prompts file that cannot be
// read now among them), 2 for bad arguments or a parameter file whose content is refused
// (the reason on standard error), 3 for a failure no restart can cure (a page profile that
// cannot serve among them), 4 when the run ended as asked but some picture's file could not
// be written, 5 when the chat page wants a person (a sign-in wall, a verification), 130
// when aborted. The current folder
// is the working folder (its browser profile): when another program uses it, nothing
// starts and the exit status is 3. Without a display that serves it starts one of its own.
#include <atomic>
#include <boost/describe/members.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "common/json_error_text.h"
#include "common/sync_queue.h"
#include "supervised_run.h"
#include "worker/page/page_profile.h"
#include "worker/settings/run_params.h"
#include "worker/supervision/working_folder_lock.h"

namespace {

using marlowen::RunnerParamsFile;
namespace json = boost::json;

// What the runner says when its parameters do not fit in memory: another time, with other
// programs ended, they may.
constexpr const char* OUT_OF_MEMORY_TEXT = "内存不足，无法读取参数。";

// Made before the handlers are installed and never replaced, so that they may set it.
std::shared_ptr<marlowen::StopFlag> g_stop = std::make_shared<marlowen::StopFlag>();
std::atomic<int> g_interrupts{0};  // lock-free, so the signal handler may count

// The help text after its usage line, around the list of parameter names.
constexpr const char* HELP_BEFORE_NAMES =
    "不打开窗口运行收集：用于没有显示器的电脑，\n"
    "以及测试、长时间试运行、基准和调试。\n"
    "\n"
    "PARAMS.json 是一个 JSON 对象，键为运行参数名，缺少的键取默认值：\n";
constexpr const char* HELP_AFTER_NAMES =
    "。\n"
    "参数按窗口的规则检查：未知的键、类型不对或超出范围的值、不正确的聊天地址、\n"
    "没有提示词，以及无法使用的页面配置文件（page_profile），都会被拒绝（不启动浏览器）。\n"
    "页面配置文件只在启动时读取一次，自动重启沿用它。\n"
    "每条日志行写到标准输出，每次统计写为“[STAT] <轮数> <已保存>”（各次重启累计），\n"
    "结束时写一行本次运行的汇总；日志文件写到 LOG_FILE。\n"
    "Ctrl-C 或 SIGTERM 在当前轮结束后停止，再按一次立即停止。\n"
    "auto_restart 为 true 时，运行失败后按窗口的规则在 restart_delay 秒后自动重启\n"
    "（默认只运行一次）；运行状态写到 status_file（默认 logs/marlowen-run.status.json）。\n"
    "没有显示器，或给定的显示器无法连接时，自动启动虚拟显示（Xvfb，\n"
    "只接受持有工作文件夹中 .marlowen-xauthority 授权码的程序）。\n"
    "library_url 为多台电脑共用的 PostgreSQL 图库的连接串（不含密码，密码写进 ~/.pgpass）；\n"
    "留空则使用输出目录中的图库文件。\n"
    "expand_templates 为 true 时，prompts 的每一项按模板展开：{晴天|雨天} 为每个选项各一条，\n"
    "__风格__ 为工作文件夹中 wildcards/风格.txt 的每一行；展开一次，在启动前完成。\n"
    "target_per_prompt 大于 0 时为每条提示词的目标张数：图库中以它新保存的图片够数后不再用它，\n"
    "所有提示词都够数时运行自动结束；共享图库上运行同一计划的电脑分工，各取没人在做的提示词；\n"
    "状态文件的 plan 给出计划的进度。0（默认）不设目标。\n"
    "\n"
    "选项：\n"
    "  --check-page PARAMS.json LOG_FILE\n"
    "                           只检查页面：哪个选择器找到了输入框和提交按钮、\n"
    "                           页面载入了多少图片响应，并保存页面快照；不输入、不提交\n"
    "  --page-profile-template  显示内置的页面配置，可存为文件后修改\n"
    "  --version                显示版本后退出\n"
    "  --help                   显示本帮助后退出\n"
    "\n"
    "退出状态：0 正常结束；1 运行失败，重启可能有用（原因写到标准错误）：\n"
    "例如虚拟显示没能及时启动、提示词文件暂时无法读取（网络共享尚未挂载）；\n"
    "2 参数错误或参数文件被拒绝，需要修改（原因写到标准错误）；\n"
    "3 重启也无法解决的失败（原因写到标准错误）：找不到浏览器、没有安装 Xvfb、\n"
    "工作文件夹正被使用、浏览器配置文件夹正被另一个浏览器使用、页面配置无法使用\n"
    "（文件无法读取，或页面不接受其中的选择器）；\n"
    "4 运行已结束，但有图片的文件未能写入（文件夹拒绝写入：另一账户的链接、空间不足、\n"
    "没有权限）；5 页面要求登录或验证（登录墙、安全验证），需要有人在窗口中处理；\n"
    "130 第二次 Ctrl-C 中止。\n"
    "用户服务不会在退出状态 2、3、4 和 5 之后自动重启。\n";

// Appends the names of `Record`'s parameters to `names`, as the help text lists them.
template <class Record>
void append_names(std::string& names) {
  boost::mp11::mp_for_each<boost::describe::describe_members<Record, boost::describe::mod_public>>(
      [&](auto member) { names += (names.empty() ? "" : "、") + std::string(member.name); });
}

// The parameter names, as the help text lists them: the run's, then the runner's.
std::string parameter_names() {
  std::string names;
  append_names<marlowen::RunParams>(names);
  append_names<marlowen::RunnerParams>(names);
  return names;
}

void on_signal(int) {
  g_stop->set();
  ++g_interrupts;
}

// The records the file at `path` describes. Throws std::runtime_error saying why when the
// file cannot be read or holds no JSON object, and ParamsFileError when the object cannot
// make a run.
RunnerParamsFile read_params(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("无法读取参数文件 " + path);
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const json::value file = json::parse(text.str(), ec);
  if (ec) throw std::runtime_error("参数文件不是有效的 JSON：" + marlowen::json_error_text(ec));
  if (!file.is_object()) throw std::runtime_error("参数文件应为一个 JSON 对象。");
  return marlowen::runner_params_from_json(file.get_object());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const std::string usage = "用法：" + name + " [--check-page] PARAMS.json LOG_FILE\n";
  const std::string_view option = argc >= 2 ? argv[1] : "";
  const bool check_page = option == "--check-page";
  if (check_page) {
    --argc;
    ++argv;
  }
  if (argc == 2 && option == "--page-profile-template") {
    std::cout << marlowen::page_profile_template();
    return 0;
  }
  if (argc == 2 && option == "--version") {
    std::cout << name << ' ' << MARLOWEN_VERSION << '\n';
    return 0;
  }
  if (argc == 2 && option == "--help") {
    std::cout << usage << '\n' << HELP_BEFORE_NAMES << parameter_names() << HELP_AFTER_NAMES;
    return 0;
  }
  if (argc != 3) {
    std::cerr << usage;
    return marlowen::BAD_ARGUMENTS_STATUS;
  }
  RunnerParamsFile params;
  marlowen::PageProfile profile;
  try {
    params = read_params(argv[1]);
    // Read once: every attempt of the run uses what the file said now.
    profile = marlowen::run_page_profile(params.run.page_profile);
  } catch (const marlowen::PageProfileError& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return marlowen::INCURABLE_STATUS;
  } catch (const marlowen::ParamsFileError& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return e.may_pass() ? marlowen::FAILED_STATUS : marlowen::BAD_ARGUMENTS_STATUS;
  } catch (const std::bad_alloc&) {
    std::cerr << name << "：" << OUT_OF_MEMORY_TEXT << '\n';
    return marlowen::FAILED_STATUS;
  } catch (const std::exception& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return marlowen::BAD_ARGUMENTS_STATUS;
  }
  std::optional<marlowen::WorkingFolderLock> workdir_lock;
  try {
    workdir_lock.emplace(std::filesystem::current_path(), marlowen::FolderHolder::kRunner);
  } catch (const marlowen::WorkingFolderInUse& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return marlowen::INCURABLE_STATUS;
  } catch (const std::exception& e) {
    std::cerr << name << "：" << e.what() << '\n';
    return marlowen::FAILED_STATUS;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  return marlowen::run_supervised(
      params, profile, check_page ? marlowen::RunnerJob::kCheckPage : marlowen::RunnerJob::kRun,
      argv[2], g_stop, g_interrupts);
}
