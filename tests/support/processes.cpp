#include "support/processes.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace marlowen::testing {

int signal_child_browsers(int signal) {
  int signalled = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() &&
        comm.find("chrom") != std::string::npos) {
      signalled += ::kill(std::stoi(pid), signal) == 0;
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
