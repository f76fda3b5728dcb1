// The run's log: every line the user is shown about a run is also appended, stamped, to
// the run's log file. The window, the run thread, the worker and the headless runner all
// write their lines through it, so a line cannot reach one and miss the other.
#pragma once

#include <filesystem>
#include <string>

#include "common/status_events.h"

namespace marlowen {

// The text that `msg` becomes in the log file: each of its lines preceded by `stamp`,
// except blank ones, which stay blank; ends with a line break.
std::string log_file_text(const std::string& msg, const std::string& stamp);

// One writer of a run's log. Several writers, on several threads, may share one queue
// and one file: each writer belongs to one thread, the queue is thread-safe, and each
// line is appended to the file in one piece. The queue is the caller's and must outlive
// the writer.
class RunLog {
 public:
  RunLog(LogQueue& shown, std::filesystem::path file);

  // Creates the log file's folder and the file, when missing, so that a run whose log
  // cannot be kept fails before it starts. Throws PermanentFailure (no restart mends it)
  // naming the file when either cannot be made.
  void create_file() const;
  // Puts `line` on the queue and appends it, stamped with the local time, to the log
  // file; after close(), puts it on the queue only. Never fails: a line the file does
  // not take has been shown.
  void write(const std::string& line) const;
  // Ends the writing to the file; the queue still takes the lines.
  void close() { closed_ = true; }

  const std::filesystem::path& file() const { return file_; }

 private:
  LogQueue& shown_;
  std::filesystem::path file_;
  bool closed_ = false;
};

}  // namespace marlowen
