/*
 * Turns key names, text and click positions into Input.* protocol commands, handed to the callback
 * each object was built with. Every command is awaited before the next goes out, so a sequence
 * keeps its order, and one that throws abandons the rest. Typing splits the text into code points
 * and sends each as a key press or as inserted text.
 */
#include "browser/input.h"

#include <boost/json.hpp>
#include <string_view>
#include <utility>

#include "browser/browser.h"
#include "browser/keys.h"
#include "common/text.h"

namespace marlowen::browser {

namespace json = boost::json;

// --- Keyboard ---

Keyboard::Keyboard(SendCommand send, Pause pause)
    : send_(std::move(send)), pause_(std::move(pause)) {}

Task<void> Keyboard::press(const std::string& name) {
  auto def = key_definition(name);
  if (!def) throw BrowserError("pressing the key \"" + name + "\": no such key");
  // "Enter" goes down as keyDown with the text "\r"; "Tab" has no text, so it goes as rawKeyDown
  // without the text fields.
  json::object down{{"type", def->text.empty() ? "rawKeyDown" : "keyDown"},
                    {"key", def->key},
                    {"code", def->code},
                    {"windowsVirtualKeyCode", def->virtual_key_code},
                    {"nativeVirtualKeyCode", def->virtual_key_code}};
  if (!def->text.empty()) {
    down["text"] = def->text;
    down["unmodifiedText"] = def->text;
  }
  co_await send_("Input.dispatchKeyEvent", std::move(down));
  // Not reached when the key-down throws.
  json::object up{{"type", "keyUp"},
                  {"key", def->key},
                  {"code", def->code},
                  {"windowsVirtualKeyCode", def->virtual_key_code},
                  {"nativeVirtualKeyCode", def->virtual_key_code}};
  co_await send_("Input.dispatchKeyEvent", std::move(up));
}

Task<void> Keyboard::type(const std::string& text, Millis delay) {
  const auto points = split_code_points(text);
  for (size_t i = 0; i < points.size(); ++i) {
    // Pauses fall between keys only: three code points wait twice.
    if (i > 0) co_await pause_(delay);
    const std::string& point = points[i];
    // Tested first because key_definition() knows no "\n", which would otherwise be inserted as
    // text.
    if (point == "\n") {
      co_await press("Enter");
    } else if (point.size() == 1 && key_definition(point)) {
      co_await press(point);
    } else {
      // Text a US keyboard cannot type arrives as an input method would commit it.
      json::object params{{"text", point}};
      co_await send_("Input.insertText", std::move(params));
    }
  }
}

// --- Mouse ---

Mouse::Mouse(SendCommand send) : send_(std::move(send)) {}

Task<void> Mouse::click(double x, double y) {
  co_await dispatch("mouseMoved", x, y, 0);
  // `buttons` is the state after the event: 1 once pressed, 0 again on release.
  co_await dispatch("mousePressed", x, y, 1);
  co_await dispatch("mouseReleased", x, y, 0);
}

Task<void> Mouse::dispatch(const char* type, double x, double y, int buttons) {
  json::object params{{"type", type}, {"x", x}, {"y", y}, {"buttons", buttons}};
  if (std::string_view(type) != "mouseMoved") {
    params["button"] = "left";
    params["clickCount"] = 1;
  }
  co_await send_("Input.dispatchMouseEvent", std::move(params));
}

}  // namespace marlowen::browser
