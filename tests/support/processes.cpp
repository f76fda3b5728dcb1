#include "support/processes.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "browser/process.h"

namespace marlowen::testing {

int signal_child_browsers(int signal) {
  int signalled = 0;
  for (const browser::ProcessEntry& process : browser::list_processes()) {
    if (process.parent == ::getpid() && process.command.find("chrom") != std::string::npos) {
      signalled += ::kill(process.pid, signal) == 0;
    }
  }
  return signalled;
}

size_t processes_naming(const std::string& needle) {
  size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(needle) != std::string::npos) ++found;
  }
  return found;
}

}  // namespace marlowen::testing
