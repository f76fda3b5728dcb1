// A virtual X server of the test's own, so that no test shares a display with another
// and none depends on a server that resets when its last client leaves.
#pragma once

#include <sys/types.h>

#include <string>

namespace marlowen::testing {

// Starts Xvfb on a free display number and points DISPLAY at it; ends it again.
// Owned by one thread (the test program's main thread), which must outlive it: the
// server is also told to end when that thread ends, so a test program that crashes
// leaves no server behind.
class VirtualDisplay {
 public:
  // Starts the server and waits until it accepts clients. Throws std::runtime_error
  // naming the cause when it cannot be started or does not get ready in time.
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

}  // namespace marlowen::testing
