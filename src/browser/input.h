// The driver's input: key presses, typed text and mouse clicks sent to a tab as a user's
// would arrive. Every Input.dispatch* command of the driver is sent from here.
//
// Ownership: a Keyboard and a Mouse belong to the tab they send to (PageImpl), which hands
// them the way to send its commands and outlives them. Threading: the event loop's thread
// only.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>

#include "common/event_loop.h"

namespace marlowen::browser {

// Sends the protocol command `method` with `params` to the tab and returns its result.
// Throws BrowserError when the command fails.
using SendCommand =
    std::function<Task<boost::json::object>(std::string method, boost::json::object params)>;

class Keyboard {
 public:
  // Waits `duration` between two keys. Throws BrowserError when the tab closes meanwhile.
  using Pause = std::function<Task<void>(Millis duration)>;

  Keyboard(SendCommand send, Pause pause);

  // Presses and releases the key `name` (see key_definition). Throws BrowserError when
  // there is no such key or a command fails.
  Task<void> press(const std::string& name);
  // Types `text` key by key with `delay` between keys: a newline as Enter, a character of
  // a US keyboard as its key, anything else as an input method would commit it. Throws
  // BrowserError when a command or a pause fails.
  Task<void> type(const std::string& text, Millis delay);

 private:
  SendCommand send_;
  Pause pause_;
};

class Mouse {
 public:
  explicit Mouse(SendCommand send);

  // Moves the mouse to (`x`, `y`), in CSS pixels of the viewport, and clicks the left
  // button there: a press and a release. Throws BrowserError when a command fails.
  Task<void> click(double x, double y);

 private:
  // One mouse event of `type` at (`x`, `y`) with `buttons` (a bit mask) held.
  Task<void> dispatch(const char* type, double x, double y, int buttons);

  SendCommand send_;
};

}  // namespace marlowen::browser
