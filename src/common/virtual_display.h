// A virtual X server (Xvfb) of this process's own: for a browser on a computer without a
// screen, and for tests, so that none shares a display with another and none depends on
// a server that resets when its last client leaves.
#pragma once

#include <sys/types.h>

#include <string>

namespace marlowen {

// True when the environment names no display a browser could use: neither DISPLAY (X)
// nor WAYLAND_DISPLAY is set, or both are empty. Never fails.
bool needs_virtual_display();

// Starts Xvfb on a free display number and points DISPLAY at it; ends it again.
// Owned by one thread (the program's main thread), which must outlive it: the server is
// also told to end when that thread ends, so a program that crashes or is killed leaves
// no server behind.
class VirtualDisplay {
 public:
  // Starts the server and waits until it accepts clients. Throws std::runtime_error
  // saying why, for the user, when it cannot be started or does not get ready in time.
  VirtualDisplay();
  // Ends the server and reaps it; DISPLAY keeps its value. Never fails.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display's name, such as ":17".
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace marlowen
