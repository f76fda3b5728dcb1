/*
 * Turns each message into one tagged line and appends it to a file. The three recording calls
 * differ only in the marker they hand to write_line, which builds the whole line in memory before
 * writing it. The descriptor doubles as the on/off state: a failed write sets it to -1, and later
 * calls return at once.
 */
#include "browser/protocol_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "common/fs.h"
#include "common/timestamps.h"

namespace marlowen::browser {
namespace {

void report(const std::filesystem::path& path, std::string_view what, const std::error_code& ec) {
  std::cerr << "marlowen: the protocol trace is off: cannot " << what << ' ' << path << ": "
            << ec.message() << '\n';
}

// The first `limit` bytes of `text`, shortened so as not to end inside a UTF-8 sequence.
std::string_view utf8_head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte left out; while it is a continuation byte the cut splits a
  // character, so step back to its lead byte and leave that out too. With limit 2000 and a
  // three-byte character at 1998 to 2000, `end` stops at 1998.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Appends `message` to `line` cut to MESSAGE_BYTES_SHOWN, with its line breaks escaped.
void append_shown(std::string& line, std::string_view message) {
  const std::string_view shown = utf8_head(message, ProtocolTrace::MESSAGE_BYTES_SHOWN);
  // Escaping follows the cut, so the shown text can exceed the limit: each line break becomes two
  // bytes.
  for (const char c : shown) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
  // The count is the whole message's size, not what was left out.
  if (shown.size() < message.size()) line += "…(" + std::to_string(message.size()) + " bytes)";
}

}  // namespace

std::unique_ptr<ProtocolTrace> ProtocolTrace::from_environment() {
  const char* path = std::getenv(PROTOCOL_TRACE_ENV);
  if (!path || !*path) return nullptr;
  return open(path);
}

std::unique_ptr<ProtocolTrace> ProtocolTrace::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(path, "open", {errno, std::generic_category()});
    return nullptr;
  }
  return std::unique_ptr<ProtocolTrace>(new ProtocolTrace(path, fd));
}

ProtocolTrace::ProtocolTrace(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), start_(std::chrono::steady_clock::now()) {
  static std::atomic<unsigned> last_number{0};
  tag_ = std::to_string(::getpid()) + "#" + std::to_string(++last_number);
}

ProtocolTrace::~ProtocolTrace() {
  if (fd_ >= 0) ::close(fd_);
}

void ProtocolTrace::sent(std::string_view message) {
  write_line(">", message);
}

void ProtocolTrace::received(std::string_view message) {
  write_line("<", message);
}

void ProtocolTrace::dropped(std::string_view message, std::string_view reason) {
  write_line("< dropped (" + std::string(reason) + "):", message);
}

void ProtocolTrace::write_line(std::string_view marker, std::string_view message) {
  if (fd_ < 0) return;
  // The steady clock keeps the elapsed time right when the wall clock is changed.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  std::string line = iso8601_local_time() + " +" + std::to_string(elapsed.count()) + "ms " + tag_ +
                     ' ' + std::string(marker) + ' ';
  append_shown(line, message);
  line.push_back('\n');
  if (const std::error_code ec = write_all(fd_, line)) {
    report(path_, "write to", ec);
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since have been reused.
    fd_ = -1;
  }
}

}  // namespace marlowen::browser
