// The browser's process: started in a process group of its own (which its helper
// processes share) with its debugging pipe on descriptors 3 and 4 and its output
// captured, stopped gracefully or by force with its helpers, and always reaped.
//
// Threading: a ChildProcess belongs to the thread that launched it. The kernel ties the
// child's death signal to that thread, so the child also dies when that thread ends.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/event_loop.h"

namespace marlowen::browser {

// Our ends of the pipes to a started child. Each descriptor is owned by whoever takes
// it (set to -1 there); the destructor closes those still held.
struct ChildPipes {
  ChildPipes() = default;
  ChildPipes(const ChildPipes&) = delete;
  ChildPipes& operator=(const ChildPipes&) = delete;
  ~ChildPipes();

  int to_child = -1;      // the child reads it as descriptor 3
  int from_child = -1;    // the child writes it as descriptor 4
  int child_output = -1;  // the child's stdout and stderr
};

// The folders searched for a browser: BROWSERS_PATH_ENV's folder, then those of PATH, then
// /usr/bin (Debian's chromium) when PATH lacks it.
std::vector<std::filesystem::path> browser_search_folders();
// The names under which a browser is looked for (in the search folders, and in a packaged
// distribution's folder), and under which its process runs (a wrapper script's name among
// them).
inline constexpr std::array BROWSER_EXECUTABLE_NAMES = {"chromium", "chromium-browser",
                                                        "google-chrome", "chrome"};

// `requested` when given and runnable; otherwise the first runnable of
// BROWSER_EXECUTABLE_NAMES in `folders`. Throws BrowserError
// naming the names and folders tried when there is none.
std::filesystem::path find_browser(const std::filesystem::path& requested,
                                   const std::vector<std::filesystem::path>& folders);

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  std::string command;  // the executable's name, cut to 15 bytes by the kernel
  char state = '?';     // 'R' running, 'S' sleeping, ..., 'Z' ended but not yet reaped
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

// Every process this process may see in /proc; those that end while it reads are left out.
std::vector<ProcessEntry> list_processes();

// The processes of process group `group`, in this process's session, that have not ended
// (zombies excluded).
std::vector<pid_t> live_processes_in_group(pid_t group);

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`. The child dies with the launching thread (and so with
  // this process). Makes this process ignore SIGPIPE, so that writing to a pipe whose
  // reader has died fails instead of killing the process. Throws BrowserError when the pipes or the
  // fork fail; a failed exec shows up as the child's exit with a message on its output.
  ChildProcess(const std::vector<std::string>& argv, ChildPipes& pipes);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Stops the child as stop() does.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return !reaped_; }
  // Reaps the child if it has ended. Returns true when it is (now or before) reaped.
  bool try_reap();
  // Ends the child if it still runs: SIGTERM, then SIGKILL after `grace`; then reaps
  // it. Then ends what it left behind: its helpers (its process group) get a second to
  // leave by themselves and are killed after that. Blocks for at most `grace` plus two
  // seconds. Never throws.
  void stop(std::chrono::milliseconds grace);
  // How the child ended ("exit status 1", "signal 9"), or "" while it runs.
  const std::string& exit_description() const { return exit_description_; }

 private:
  void record_exit(int status);
  void end_browser(std::chrono::milliseconds grace);
  void end_helpers();
  // Polls `done` until it holds (true) or `limit` has passed (false).
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool helpers_ended_ = false;
  std::string exit_description_;
};

// Keeps the last bytes a child wrote on its output pipe, read by a task until the pipe
// closes. Shared between that task and the process's owner.
class OutputTail {
 public:
  // Enough for the last few lines of a crash report without keeping a chatty browser's
  // whole log in memory.
  static constexpr size_t KEEP_BYTES = 4096;

  // Reads `fd` (taking ownership) until end of file or cancellation.
  static Task<void> collect(std::shared_ptr<OutputTail> tail, int fd);
  const std::string& text() const { return text_; }

 private:
  void append(std::string_view data);
  std::string text_;
};

}  // namespace marlowen::browser
