#include "common/notify_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/child_environment.h"

namespace marlowen {
namespace {

// How often the end of the command is looked for.
constexpr std::chrono::milliseconds NOTIFY_POLL_PERIOD{20};

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_words(int error) {
  return std::strerror(error);
}

// Waits for `pid` until `deadline`; its wait status, or nothing when it still runs then.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // gone already: nothing more to learn
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(NOTIFY_POLL_PERIOD);
  }
}

// Ends the group that `pid` leads: SIGTERM, then SIGKILL after the grace; reaps `pid`.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  if (wait_until(pid, std::chrono::steady_clock::now() + NOTIFY_COMMAND_GRACE)) {
    ::kill(-pid, SIGKILL);  // what the command itself started
    return;
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<std::string> run_notify_command(const std::vector<std::string>& command,
                                              const std::string& input,
                                              std::chrono::milliseconds bound) {
  if (command.empty() || command.front().empty()) return "没有给出要运行的程序";
  // A socket, not a pipe: a command that leaves its input unread cannot end this process
  // with SIGPIPE (send takes MSG_NOSIGNAL).
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno_words(errno);
  Descriptor ours{pair[0]};
  Descriptor theirs{pair[1]};
  const ChildEnvironment environment;
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), environment.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return "无法运行 " + command.front() + "：" + errno_words(spawned);
  ::close(theirs.fd);
  theirs.fd = -1;
  // The event is far smaller than a socket's buffer: the send never waits for the reader.
  ::send(ours.fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(ours.fd, SHUT_WR);
  const auto status = wait_until(pid, std::chrono::steady_clock::now() + bound);
  if (!status) {
    end_group(pid);
    return "超过 " + std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
           " 秒仍未结束，已终止";
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  if (WIFEXITED(*status)) return "退出状态 " + std::to_string(WEXITSTATUS(*status));
  return "被信号 " + std::to_string(WTERMSIG(*status)) + " 终止";
}

}  // namespace marlowen
