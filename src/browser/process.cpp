#include "browser/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "browser/browser.h"
#include "common/child_environment.h"

namespace marlowen::browser {

namespace {

// How often stop() looks whether the child has gone during its grace period: short
// against the grace period, long enough not to spin.
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{10};
// The kernel's default pipe buffer (64 KB) stops the browser every 64 KB of a large
// message until we have read; 1 MB, the largest an unprivileged process may ask for,
// lets it write on.
constexpr int PIPE_BUFFER_BYTES = 1 << 20;

[[noreturn]] void throw_errno(const std::string& doing) {
  throw BrowserError(doing + ": " + std::strerror(errno));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  explicit Pipe(const char* what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(std::string("creating the ") + what + " pipe");
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETPIPE_SZ, PIPE_BUFFER_BYTES);  // best effort: a smaller one works
  }
  ~Pipe() {
    close_fd(read_end);
    close_fd(write_end);
  }
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, pid_t parent, int child_in,
                             int child_out, int output) {
  ::signal(SIGPIPE, SIG_DFL);  // we ignore it; the browser gets the usual default
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  ::setpgid(0, 0);  // its own group, so that a terminal's Ctrl+C reaches us, not it
  // Move the pipe ends clear of 0..4 first so that no dup2 overwrites another.
  int in = ::fcntl(child_in, F_DUPFD, 10);
  int out = ::fcntl(child_out, F_DUPFD, 10);
  int err = ::fcntl(output, F_DUPFD, 10);
  int null_in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || out < 0 || err < 0 || null_in < 0) ::_exit(127);
  ::dup2(null_in, 0);
  ::dup2(err, 1);
  ::dup2(err, 2);
  ::dup2(in, 3);
  ::dup2(out, 4);
  ::close_range(5, ~0U, 0);
  ::execve(argv[0], argv, envp);
  static constexpr char MESSAGE[] = "marlowen: cannot execute the browser\n";
  [[maybe_unused]] auto ignored = ::write(2, MESSAGE, sizeof(MESSAGE) - 1);
  ::_exit(127);
}

bool is_runnable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::filesystem::path> browser_search_folders() {
  std::vector<std::filesystem::path> folders;
  if (const char* env = std::getenv(BROWSERS_PATH_ENV); env && *env) folders.emplace_back(env);
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');) {
      if (!entry.empty()) folders.emplace_back(entry);
    }
  }
  if (std::find(folders.begin(), folders.end(), "/usr/bin") == folders.end()) {
    folders.emplace_back("/usr/bin");
  }
  return folders;
}

std::filesystem::path find_browser(const std::filesystem::path& requested,
                                   const std::vector<std::filesystem::path>& folders) {
  if (!requested.empty()) {
    if (is_runnable(requested)) return requested;
    throw BrowserError("no browser found: " + requested.string() +
                       " does not exist or cannot be run");
  }
  for (const auto& folder : folders) {
    for (const char* name : BROWSER_EXECUTABLE_NAMES) {
      if (is_runnable(folder / name)) return folder / name;
    }
  }
  std::string names, tried;
  for (const char* name : BROWSER_EXECUTABLE_NAMES)
    names += std::string(names.empty() ? "" : ", ") + name;
  for (const auto& folder : folders) tried += (tried.empty() ? "" : ", ") + folder.string();
  throw BrowserError("no browser found: looked for " + names + " in " + tried);
}

ChildPipes::~ChildPipes() {
  close_fd(to_child);
  close_fd(from_child);
  close_fd(child_output);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildPipes& pipes) {
  // A write to the pipe of a browser that has just died must fail with EPIPE, not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe command_pipe("command");
  Pipe reply_pipe("reply");
  Pipe output_pipe("output");
  std::vector<char*> c_argv;
  for (const auto& arg : argv) c_argv.push_back(const_cast<char*>(arg.c_str()));
  c_argv.push_back(nullptr);

  const ChildEnvironment environment;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw_errno("starting the browser process");
  if (pid_ == 0) {
    exec_child(c_argv.data(), environment.envp(), parent, command_pipe.read_end,
               reply_pipe.write_end, output_pipe.write_end);
  }
  // Also done by the child; doing it here too means the group exists before fork returns.
  ::setpgid(pid_, pid_);
  pipes.to_child = std::exchange(command_pipe.write_end, -1);
  pipes.from_child = std::exchange(reply_pipe.read_end, -1);
  pipes.child_output = std::exchange(output_pipe.read_end, -1);
}

ChildProcess::~ChildProcess() {
  stop(std::chrono::milliseconds(0));
}

void ChildProcess::record_exit(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_description_ = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_description_ = "signal " + std::to_string(WTERMSIG(status));
  } else {
    exit_description_ = "ended";
  }
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    record_exit(status);
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;  // someone else reaped it; nothing left to wait for
    exit_description_ = "ended";
  }
  return reaped_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  end_browser(grace);
  end_helpers();
}

void ChildProcess::end_browser(std::chrono::milliseconds grace) {
  if (try_reap()) return;
  if (grace.count() > 0) {
    ::kill(pid_, SIGTERM);
    if (wait_until([this] { return try_reap(); }, grace)) return;
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  record_exit(status);
}

void ChildProcess::end_helpers() {
  // The browser, reaped by now, led the group: while helpers are left, no new process can
  // have been given its number, so the group is still the one we started. Once they have
  // gone the number may be reused, hence only once, and only within our own session.
  if (std::exchange(helpers_ended_, true)) return;
  const auto gone = [this] { return live_processes_in_group(pid_).empty(); };
  if (wait_until(gone, HELPER_GRACE)) return;
  ::kill(-pid_, SIGKILL);
  wait_until(gone, HELPER_KILL_WAIT);
}

bool ChildProcess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(REAP_POLL_INTERVAL);
  }
  return true;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> processes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended meanwhile
    // "pid (command) state ppid pgrp session ...": the command may hold spaces and
    // parentheses, so it ends at the last closing parenthesis.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessEntry process;
    process.pid = std::stoi(name);
    process.command = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    if (rest >> process.state >> process.parent >> process.group >> process.session) {
      processes.push_back(std::move(process));
    }
  }
  return processes;
}

std::vector<pid_t> live_processes_in_group(pid_t group) {
  const pid_t our_session = ::getsid(0);
  std::vector<pid_t> found;
  for (const ProcessEntry& process : list_processes()) {
    // A zombie has ended; only its parent's reaping is missing.
    if (process.group == group && process.session == our_session && process.state != 'Z' &&
        process.state != 'X') {
      found.push_back(process.pid);
    }
  }
  return found;
}

Task<void> OutputTail::collect(std::shared_ptr<OutputTail> tail, int fd) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd);
  std::array<char, 4096> chunk;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(asio::buffer(chunk),
                                               asio::redirect_error(asio::use_awaitable, ec));
    tail->append(std::string_view(chunk.data(), n));
    if (ec) co_return;
  }
}

void OutputTail::append(std::string_view data) {
  text_.append(data);
  if (text_.size() > KEEP_BYTES) text_.erase(0, text_.size() - KEEP_BYTES);
}

}  // namespace marlowen::browser
