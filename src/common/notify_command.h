// Running a command the user named to hear of a run's events (a message to a phone or a
// chat group): a program and its arguments, never a shell line, with the event on its
// standard input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace marlowen {

// What a notify command may take before it is ended: a message sent over the network
// takes seconds; a command that hangs must not hold the run.
inline constexpr std::chrono::seconds NOTIFY_COMMAND_TIMEOUT{20};
// What an ended command gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds NOTIFY_COMMAND_GRACE{2};

// Runs `command` (its program, looked up in PATH when the name has no slash, then its
// arguments) with `input` on its standard input and its output discarded, in a process
// group of its own and the environment children get (ChildEnvironment: no database
// secret). Waits until it ends, at most `bound`, then ends it and its group (SIGTERM,
// SIGKILL after NOTIFY_COMMAND_GRACE). Returns nothing when it ended with status 0; else
// why not, in words for the log. Blocks the calling thread; any thread may call it. An
// empty command is an error.
std::optional<std::string> run_notify_command(const std::vector<std::string>& command,
                                              const std::string& input,
                                              std::chrono::milliseconds bound);

}  // namespace marlowen
