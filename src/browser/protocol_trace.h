// A line-per-message record of what a connection sends to and receives from the browser,
// for diagnosing the driver (a failing browser test, a page that behaves oddly). It is off
// unless PROTOCOL_TRACE_ENV names a file.
//
// A line reads
//   2025-03-09T14:05:09+08:00 +1234ms 4242#1 > {"id":7,"method":"Page.navigate",...}
// with the wall-clock time, the milliseconds since the trace was opened, the process id
// and the connection's number within that process (several connections, and one process
// after another, may append to the same file), the direction (">" sent, "<" received)
// and the message. A message the connection dropped reads "< dropped (REASON): MESSAGE".
// Line breaks inside a message are written as "\n" and "\r", so every message stays on
// one line.
//
// Each line goes to the file in one write(2) to a descriptor opened with O_APPEND: it is
// in the file at once, and it is kept when the process is killed right after.
//
// Threading: a ProtocolTrace belongs to its connection's thread; every call must be made
// there. Opening may happen on any thread (the connection numbers are shared atomically).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace marlowen::browser {

// The variable that names the trace file.
inline constexpr const char* PROTOCOL_TRACE_ENV = "MARLOWEN_PROTOCOL_TRACE";

class ProtocolTrace {
 public:
  // A picture's body comes as megabytes of base64; the head of a message says what it
  // was, and the rest would only bury the lines around it.
  static constexpr size_t MESSAGE_BYTES_SHOWN = 2000;

  // The trace the environment asks for: null when PROTOCOL_TRACE_ENV is unset or empty,
  // and null when its file cannot be opened (which is then reported on stderr).
  static std::unique_ptr<ProtocolTrace> from_environment();

  // Opens `path` for appending, creating it when missing. Returns null, after one line on
  // stderr naming the file and the reason, when it cannot be opened.
  static std::unique_ptr<ProtocolTrace> open(const std::filesystem::path& path);

  ProtocolTrace(const ProtocolTrace&) = delete;
  ProtocolTrace& operator=(const ProtocolTrace&) = delete;
  // Closes the file.
  ~ProtocolTrace();

  // Record one message sent to the browser, one received and used, and one received and
  // dropped for `reason`. A write that fails is reported once on stderr; the trace then
  // writes nothing more. None of them throws.
  void sent(std::string_view message);
  void received(std::string_view message);
  void dropped(std::string_view message, std::string_view reason);

  // "4242#1": the process id and this connection's number, as the lines carry it.
  const std::string& tag() const { return tag_; }

 private:
  ProtocolTrace(std::filesystem::path path, int fd);
  // `marker`: the direction, and for a dropped message the reason after it.
  void write_line(std::string_view marker, std::string_view message);

  std::filesystem::path path_;
  int fd_;  // -1 once a write has failed
  std::string tag_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace marlowen::browser
