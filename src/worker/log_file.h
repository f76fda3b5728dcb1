// The log file's form: how a message becomes stamped lines, and appending a message from
// outside the worker (the window and the run supervisor write to the same file).
#pragma once

#include <filesystem>
#include <string>

namespace marlowen {

// The text that `msg` becomes in the log file: each of its lines preceded by `stamp`,
// except blank ones, which stay blank; ends with a line break.
std::string log_file_text(const std::string& msg, const std::string& stamp);

// Appends `msg`, stamped with the current local time, to the log file at `path`. Any
// thread may call it; the file is opened for this one line and closed again. Ignores
// every failure: the line has been shown already.
void append_to_log_file(const std::filesystem::path& path, const std::string& msg);

}  // namespace marlowen
