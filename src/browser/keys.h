// Key and base64 helpers of the driver's input and body reading, free of any browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlowen::browser {

// What Input.dispatchKeyEvent needs to press one key as a US keyboard would.
struct KeyDefinition {
  std::string key;           // DOM key value: "Enter", "a", "A"
  std::string code;          // physical key: "Enter", "KeyA"; may be empty for punctuation
  int virtual_key_code = 0;  // Windows virtual key code; 0 when there is none
  std::string text;          // the text the key inserts; empty for keys that insert none
};

// The definition of a named key ("Enter", "Tab", "Backspace", "Escape", "Delete", arrows,
// "Home", "End", "PageUp", "PageDown", "Space") or of one printable ASCII character.
// Empty for anything else.
std::optional<KeyDefinition> key_definition(std::string_view name);

// Decodes standard base64 (with or without padding; whitespace ignored). Returns empty
// for input with a character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace marlowen::browser
