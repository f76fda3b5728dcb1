#include "common/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/child_environment.h"
#include "common/end_process.h"
#include "common/fs.h"

namespace marlowen {
namespace {

using Clock = std::chrono::steady_clock;

// Xvfb is ready within a fraction of a second; a loaded machine may take a few. One that
// has said nothing by then will not.
constexpr std::chrono::milliseconds READY_TIMEOUT{20'000};
// Time Xvfb gets after SIGTERM before it is killed.
constexpr std::chrono::milliseconds STOP_GRACE{3'000};
// How often the end of Xvfb is looked for: it ends within milliseconds of SIGTERM.
constexpr std::chrono::milliseconds REAP_POLL_PERIOD{20};

// What every failure to start the server begins with.
constexpr const char* START_FAILED = "无法启动虚拟显示（Xvfb）：";

// The cookie scheme that X servers and their clients share, and its cookie's length, as
// xauth and xvfb-run make it.
constexpr std::string_view COOKIE_SCHEME = "MIT-MAGIC-COOKIE-1";
constexpr size_t COOKIE_BYTES = 16;
// An authority entry's family that matches every display of every host: the file serves
// the one server that reads it, whose number is known only once it runs.
constexpr uint16_t FAMILY_WILD = 0xFFFF;

// The exit status of a display check whose child could not make the check at all.
constexpr int CHECK_NOT_MADE = 125;
// The exit status of a child that could not run its program, as a shell reports a
// command not found.
constexpr int NOT_FOUND_STATUS = 127;

// `field` as an authority file holds it: its length in two bytes, high byte first, then
// its bytes.
void append_field(std::string& entry, std::string_view field) {
  entry.push_back(static_cast<char>(field.size() >> 8));
  entry.push_back(static_cast<char>(field.size() & 0xFF));
  entry.append(field);
}

// An authority file of one entry that gives `cookie` for any display.
std::string authority_file(std::string_view cookie) {
  std::string entry;
  entry.push_back(static_cast<char>(FAMILY_WILD >> 8));
  entry.push_back(static_cast<char>(FAMILY_WILD & 0xFF));
  append_field(entry, "");  // any address
  append_field(entry, "");  // any display number
  append_field(entry, COOKIE_SCHEME);
  append_field(entry, cookie);
  return entry;
}

// A start that failed for a reason that may pass, saying `why` after START_FAILED.
VirtualDisplayError passing_failure(const std::string& why) {
  return VirtualDisplayError(START_FAILED + why, false);
}

// A fresh random cookie. Throws VirtualDisplayError when the system gives no randomness.
std::string random_cookie() {
  std::string cookie(COOKIE_BYTES, '\0');
  if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
    throw passing_failure(std::string("无法生成授权码：") + std::strerror(errno));
  }
  return cookie;
}

// Writes a fresh cookie to `file`, readable by this user alone from its first byte (the
// temporary file mkstemp makes is), and puts it in place of whatever was there. Throws
// VirtualDisplayError naming the file when it cannot.
void write_cookie_file(const std::filesystem::path& file) {
  const std::string bytes = authority_file(random_cookie());
  std::string temp = file.string() + "-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  std::error_code error =
      fd < 0 ? std::error_code(errno, std::generic_category()) : write_all(fd, bytes);
  if (fd >= 0 && ::close(fd) != 0 && !error) error.assign(errno, std::generic_category());
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) {
    error.assign(errno, std::generic_category());
  }
  if (error) {
    if (fd >= 0) ::unlink(temp.c_str());
    throw passing_failure("无法写入授权文件 " + file.string() + "：" + error.message());
  }
}

[[noreturn]] void exec_xvfb(int ready_fd, const std::filesystem::path& cookie_file,
                            const std::string& screen, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Out of the terminal's process group: a Ctrl-C meant for the program must not take the
  // display from under the browser, which the program still closes in order.
  ::setpgid(0, 0);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  const std::string fd_text = std::to_string(ready_fd);
  // -noreset: by default the server resets when its last client leaves, and a browser
  // that starts in that moment (the next attempt's, after the last one closed) finds no
  // server ("Missing X server").
  const char* const argv[] = {
      "Xvfb", "-displayfd",   fd_text.c_str(), "-auth", cookie_file.c_str(), "-screen",
      "0",    screen.c_str(), "-nolisten",     "tcp",   "-noreset",          nullptr};
  ::execvpe("Xvfb", const_cast<char* const*>(argv), envp);
  ::_exit(NOT_FOUND_STATUS);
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

// Removes `file` when it is there. Never fails.
void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The value of the variable `name`; empty when it is not set.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The socket of the Wayland compositor `name`, as its clients find it.
std::string wayland_socket(const std::string& name) {
  return name.starts_with('/') ? name : variable("XDG_RUNTIME_DIR") + "/" + name;
}

// In the check's child: 0 when a client can connect to the display `name` (an X server's
// when `x_server`, else a Wayland compositor's), else non-zero.
int connect_as_a_client(const std::string& name, bool x_server) {
  if (x_server) {
    xcb_connection_t* connection = ::xcb_connect(name.c_str(), nullptr);
    const int error = ::xcb_connection_has_error(connection);
    ::xcb_disconnect(connection);
    return error;
  }
  const std::string path = wayland_socket(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 1;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CHECK_NOT_MADE;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  return connected == 0 ? 0 : 1;
}

// The exit status of the child `pid` once it has ended within DISPLAY_CHECK_TIMEOUT;
// nothing when it overstayed, and was then killed and reaped.
std::optional<int> wait_for_check(pid_t pid) {
  const auto deadline = Clock::now() + DISPLAY_CHECK_TIMEOUT;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(REAP_POLL_PERIOD);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : CHECK_NOT_MADE;
}

// Why the display `name` (as for connect_as_a_client) does not serve; empty when it does.
std::string refusal_of(const std::string& name, bool x_server) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("无法检查：") + std::strerror(errno);
  if (pid == 0) {
    // A client library may say why on standard error: the reason given is the caller's.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::_exit(connect_as_a_client(name, x_server));
  }
  const std::optional<int> status = wait_for_check(pid);
  if (!status) {
    return std::to_string(DISPLAY_CHECK_TIMEOUT.count() / 1000) + " 秒内没有应答";
  }
  if (*status == 0) return {};
  if (*status == CHECK_NOT_MADE) return "无法检查";
  return x_server ? "X 服务器没有运行，或不接受本程序的连接" : "Wayland 合成器没有运行";
}

}  // namespace

GivenDisplay check_given_display() {
  GivenDisplay given{variable("DISPLAY"), ""};
  const bool x_server = !given.name.empty();
  if (!x_server) given.name = variable("WAYLAND_DISPLAY");
  if (!given.name.empty()) given.refusal = refusal_of(given.name, x_server);
  return given;
}

VirtualDisplay::VirtualDisplay(const std::filesystem::path& cookie_folder,
                               const std::string& screen)
    : cookie_file_(cookie_folder / VIRTUAL_DISPLAY_COOKIE_FILE) {
  write_cookie_file(cookie_file_);
  int fds[2];
  if (::pipe(fds) != 0) {
    remove_quietly(cookie_file_);
    throw passing_failure(std::string("无法建立管道：") + std::strerror(errno));
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const ChildEnvironment environment;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    exec_xvfb(fds[1], cookie_file_, screen, environment.envp());
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    remove_quietly(cookie_file_);
    throw passing_failure(std::string("无法创建进程：") + std::strerror(errno));
  }
  const std::string number = read_display_number(fds[0]);
  ::close(fds[0]);
  if (number.empty()) {
    const int status = end_child_process(pid_, STOP_GRACE, REAP_POLL_PERIOD);
    remove_quietly(cookie_file_);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NOT_FOUND_STATUS) {
      throw VirtualDisplayError(std::string(START_FAILED) + "找不到 Xvfb（请安装 xvfb 软件包）",
                                true);
    }
    throw passing_failure("它没有运行，或 " + std::to_string(READY_TIMEOUT.count() / 1000) +
                          " 秒内没有报告显示编号");
  }
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::setenv("XAUTHORITY", cookie_file_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

VirtualDisplay::~VirtualDisplay() {
  end_child_process(pid_, STOP_GRACE, REAP_POLL_PERIOD);
  remove_quietly(cookie_file_);
}

}  // namespace marlowen
