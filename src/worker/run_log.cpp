#include "worker/run_log.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/fs.h"
#include "common/timestamps.h"
#include "worker/run_failure.h"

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

RunLog::RunLog(LogQueue& shown, std::filesystem::path file)
    : shown_(shown), file_(std::move(file)) {}

void RunLog::create_file() const {
  try {
    ensure_dir(file_.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    throw PermanentFailure("cannot open log file " + file_.string() + ": " + e.code().message());
  }
  if (!std::ofstream(file_, std::ios::app | std::ios::binary)) {
    throw PermanentFailure("cannot open log file " + file_.string());
  }
}

void RunLog::write(const std::string& line) const {
  shown_.push(line);
  if (closed_) return;
  // Opened for this line alone: the writers of one file need no shared handle, and the
  // whole stamped text goes out in one append when the stream closes.
  std::ofstream(file_, std::ios::app | std::ios::binary) << log_file_text(line, log_line_stamp());
}

}  // namespace marlowen
