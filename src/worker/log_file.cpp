#include "worker/log_file.h"

#include <fstream>
#include <sstream>

#include "common/timestamps.h"

namespace marlowen {

std::string log_file_text(const std::string& msg, const std::string& stamp) {
  std::string text;
  std::istringstream lines(msg);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) text += stamp + line;
    text += '\n';
  }
  if (msg.empty()) text = stamp + '\n';
  return text;
}

void append_to_log_file(const std::filesystem::path& path, const std::string& msg) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << log_file_text(msg, log_line_stamp());
}

}  // namespace marlowen
