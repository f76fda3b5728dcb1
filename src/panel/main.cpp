// The program `marlowen`: opens the control panel and runs until it is closed.
//
//   marlowen [--workdir DIR] [toolkit options]
//   marlowen --version | --help
//
// The folders "logs", "outputs" and "doubao-profile" are taken against the working folder:
// the current one, or DIR when given (created when missing). A DIR that starts with "~/"
// is taken against the home folder, because the menu's launcher passes it unexpanded.
// Our options are read before the toolkit starts, so --version and --help need no display.
// One program at a time uses a working folder: a window started in a folder that another
// window (or marlowen-run) uses says so and ends with status 1.
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "panel/main_window.h"
#include "panel/qt_translations.h"
#include "worker/supervision/orphan_reaper.h"
#include "worker/supervision/working_folder_lock.h"

namespace {

namespace fs = std::filesystem;

// The name under which the desktop entry, the icon and the window's class are installed.
constexpr const char* PROGRAM_NAME = "marlowen";

constexpr const char* HELP_TEXT =
    "用法：marlowen [--workdir 目录]\n"
    "\n"
    "打开 Marlowen 控制面板：在 Chromium 中驱动豆包网页对话，\n"
    "自动收集生成的图片。\n"
    "\n"
    "选项：\n"
    "  --workdir 目录   以该目录为工作目录，不存在时自动创建；\n"
    "                   以“~/”开头时相对于主目录。不给出时使用当前目录。\n"
    "  --version        显示版本后退出\n"
    "  --help           显示本帮助后退出\n"
    "\n"
    "图片（outputs/）、日志（logs/）和浏览器配置（doubao-profile/）\n"
    "都在工作目录中。\n";

// What the command line asks of us; options we do not know are left to the toolkit.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::optional<std::string> workdir;
  std::string error;  // empty when the command line is valid
};

// Reads our options from the command line. Never throws; a malformed option sets `error`.
CommandLine read_command_line(int argc, char** argv) {
  CommandLine line;
  constexpr std::string_view WORKDIR = "--workdir";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == WORKDIR) {
      if (i + 1 == argc) {
        line.error = "--workdir 缺少目录";
        return line;
      }
      line.workdir = argv[++i];
    } else if (arg.starts_with(WORKDIR) && arg[WORKDIR.size()] == '=') {
      line.workdir = std::string(arg.substr(WORKDIR.size() + 1));
    }
  }
  if (line.workdir && line.workdir->empty()) line.error = "--workdir 缺少目录";
  return line;
}

// `dir` with a leading "~/" (or a lone "~") replaced by the home folder. Throws
// std::runtime_error when it needs the home folder and HOME is not set.
fs::path expand_home(const std::string& dir) {
  if (dir != "~" && !dir.starts_with("~/")) return dir;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') throw std::runtime_error("未设置 HOME，无法确定主目录");
  return fs::path(home) / dir.substr(std::min<size_t>(dir.size(), 2));
}

// Creates `dir` when missing and makes it the working folder. True on success; on failure
// prints why, with the folder, and returns false.
bool enter_workdir(const std::string& dir) {
  try {
    const fs::path path = expand_home(dir);
    marlowen::ensure_dir(path);
    fs::current_path(path);
    return true;
  } catch (const std::exception& e) {
    std::cerr << PROGRAM_NAME << ": 无法使用工作目录 " << dir << "：" << e.what() << '\n';
    return false;
  }
}

// Takes the lock of the working folder for the program's life. Returns it on success; on
// failure shows why in a message box and returns nothing.
std::unique_ptr<marlowen::WorkingFolderLock> lock_workdir() {
  try {
    return std::make_unique<marlowen::WorkingFolderLock>(fs::current_path(),
                                                         marlowen::FolderHolder::kWindow);
  } catch (const std::exception& e) {
    QMessageBox::warning(nullptr, QStringLiteral("错误"), QString::fromStdString(e.what()));
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = read_command_line(argc, argv);
  if (!line.error.empty()) {
    std::cerr << PROGRAM_NAME << ": " << line.error << "（--help 显示用法）\n";
    return 2;
  }
  if (line.help) {
    std::cout << HELP_TEXT;
    return 0;
  }
  if (line.version) {
    std::cout << PROGRAM_NAME << ' ' << MARLOWEN_VERSION << '\n';
    return 0;
  }
  if (line.workdir && !enter_workdir(*line.workdir)) return 1;

  marlowen::become_orphan_reaper();
  QApplication qt(argc, argv);
  // Lets the desktop match the window with the installed desktop entry and icon.
  QGuiApplication::setDesktopFileName(PROGRAM_NAME);
  QApplication::setWindowIcon(QIcon::fromTheme(PROGRAM_NAME));
  marlowen::load_qt_translations(qt);
  const auto workdir_lock = lock_workdir();
  if (!workdir_lock) return 1;
  marlowen::MainWindow window;
  window.show();
  const int status = qt.exec();
  // A run thread that has not wound up within the bound must not hold the program, nor
  // watch global objects being destroyed under it.
  if (!window.wind_up()) std::quick_exit(status);
  return status;
}
