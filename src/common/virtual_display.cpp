#include "common/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/child_environment.h"
#include "common/end_process.h"

namespace marlowen {
namespace {

using Clock = std::chrono::steady_clock;

// Xvfb is ready within a fraction of a second; a loaded machine may take a few. One that
// has said nothing by then will not.
constexpr std::chrono::milliseconds READY_TIMEOUT{20'000};
// A desktop's screen: the browser window fits, unscaled, as on the screens the program
// and its tests were written for.
constexpr const char* SCREEN = "1280x1024x24";
// Time Xvfb gets after SIGTERM before it is killed.
constexpr std::chrono::milliseconds STOP_GRACE{3'000};
// How often the end of Xvfb is looked for: it ends within milliseconds of SIGTERM.
constexpr std::chrono::milliseconds REAP_POLL_PERIOD{20};

// What every failure to start the server begins with.
constexpr const char* START_FAILED = "无法启动虚拟显示（Xvfb）：";

[[noreturn]] void exec_xvfb(int ready_fd, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Out of the terminal's process group: a Ctrl-C meant for the program must not take the
  // display from under the browser, which the program still closes in order.
  ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  const std::string fd_text = std::to_string(ready_fd);
  const char* const argv[] = {"Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0",
                              SCREEN, "-nolisten",  "tcp",           nullptr};
  ::execvpe("Xvfb", const_cast<char* const*>(argv), envp);
  ::_exit(127);
}

// The display number Xvfb writes to `fd` once it accepts clients, read until its newline.
// Empty when the server ends first or the time runs out.
std::string read_display_number(int fd) {
  const auto deadline = Clock::now() + READY_TIMEOUT;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[16];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    text.append(chunk, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// True when the variable `name` is set and not empty.
bool names_something(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool needs_virtual_display() {
  return !names_something("DISPLAY") && !names_something("WAYLAND_DISPLAY");
}

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) {
    throw std::runtime_error(std::string(START_FAILED) + "无法建立管道：" + std::strerror(errno));
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const ChildEnvironment environment;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    exec_xvfb(fds[1], environment.envp());
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string(START_FAILED) + "无法创建进程：" + std::strerror(errno));
  }
  const std::string number = read_display_number(fds[0]);
  ::close(fds[0]);
  if (number.empty()) {
    end_child_process(pid_, STOP_GRACE, REAP_POLL_PERIOD);
    throw std::runtime_error(std::string(START_FAILED) + "它没有运行，或 " +
                             std::to_string(READY_TIMEOUT.count() / 1000) +
                             " 秒内没有报告显示编号（是否已安装 xvfb 软件包？）");
  }
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
  end_child_process(pid_, STOP_GRACE, REAP_POLL_PERIOD);
}

}  // namespace marlowen
