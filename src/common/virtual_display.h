// The display a browser is shown on: the one the environment names, checked before it is
// trusted, or a virtual X server (Xvfb) of this process's own, for a computer without a
// screen and for tests, so that none shares a display with another and none depends on a
// server that resets when its last client leaves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace marlowen {

// A display server answers a client within milliseconds; one that has not answered in
// this time (a hung server, a stale forwarding) will not serve a browser either.
inline constexpr std::chrono::milliseconds DISPLAY_CHECK_TIMEOUT{5'000};

// The display that the environment names for a browser, and whether it serves.
struct GivenDisplay {
  std::string name;     // DISPLAY, else WAYLAND_DISPLAY; empty: neither names one
  std::string refusal;  // why the named display cannot serve, for the user; empty: it can
};

// Looks at the display that the environment names: an X server (DISPLAY) is connected to
// as the browser would connect, with the cookie of XAUTHORITY, and must accept the
// connection; a Wayland compositor (WAYLAND_DISPLAY alone) must accept one on its socket.
// Takes DISPLAY_CHECK_TIMEOUT at most: the connection is tried in a child process, ended
// when it overstays. Call while the process has a single thread (it forks). Never fails:
// a check that cannot be made is a refusal saying why.
GivenDisplay check_given_display();

// The file in the folder given to VirtualDisplay that holds its cookie while it runs.
inline constexpr const char* VIRTUAL_DISPLAY_COOKIE_FILE = ".marlowen-xauthority";

// A desktop's screen, as Xvfb's -screen names it: the browser window fits, unscaled, as on
// the screens the program and its tests were written for.
inline constexpr const char* VIRTUAL_DISPLAY_SCREEN = "1280x1024x24";

// A virtual display that could not be started. what() says why, for the user.
class VirtualDisplayError : public std::runtime_error {
 public:
  VirtualDisplayError(const std::string& why, bool lasting)
      : std::runtime_error(why), lasting_(lasting) {}
  // True when every later start would fail alike: Xvfb is not installed. False for what
  // may pass: a server slow to get ready on a loaded machine, a process or a cookie the
  // system refuses for the moment (no process slot, a full disk).
  bool lasting() const { return lasting_; }

 private:
  bool lasting_;
};

// Starts Xvfb on a free display number, accepting only clients that show a cookie made
// for it, and points DISPLAY at it, XAUTHORITY at the cookie's file and unsets
// WAYLAND_DISPLAY, so that the browser this process starts uses it. Owned by one thread
// (the program's main thread), which must outlive it: the server is also told to end when
// that thread ends, so a program that crashes or is killed leaves no server behind.
class VirtualDisplay {
 public:
  // Writes a fresh random cookie to VIRTUAL_DISPLAY_COOKIE_FILE in `cookie_folder` (an
  // existing folder of this user's), readable by this user alone and replacing any file
  // of that name, starts the server with it and waits until it accepts clients. Throws
  // VirtualDisplayError when the cookie cannot be written, or the server cannot be
  // started or does not get ready in time.
  // The screen is `screen` (WIDTHxHEIGHTxDEPTH).
  explicit VirtualDisplay(const std::filesystem::path& cookie_folder,
                          const std::string& screen = VIRTUAL_DISPLAY_SCREEN);
  // Ends the server, reaps it and removes the cookie's file; DISPLAY and XAUTHORITY keep
  // their values. Never fails.
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The display's name, such as ":17".
  const std::string& name() const { return name_; }
  // The file that holds the display's cookie (XAUTHORITY's value).
  const std::filesystem::path& cookie_file() const { return cookie_file_; }

 private:
  std::filesystem::path cookie_file_;
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace marlowen
