/*
 * Describes the key press that a name or character stands for, and decodes base64. A key lookup
 * tries the table of named keys first, then builds a definition for a single printable ASCII
 * character. The decoder shares nothing with the lookup, but both answer input they cannot use
 * with an empty optional.
 */
#include "browser/keys.h"

#include <array>
#include <cctype>

namespace marlowen::browser {

namespace {

struct NamedKey {
  std::string_view name;
  std::string_view code;
  int virtual_key_code;
  std::string_view text;
};

constexpr std::array NAMED_KEYS = {
    NamedKey{"Enter", "Enter", 13, "\r"},
    NamedKey{"Tab", "Tab", 9, ""},
    NamedKey{"Backspace", "Backspace", 8, ""},
    NamedKey{"Escape", "Escape", 27, ""},
    NamedKey{"Delete", "Delete", 46, ""},
    NamedKey{"ArrowLeft", "ArrowLeft", 37, ""},
    NamedKey{"ArrowUp", "ArrowUp", 38, ""},
    NamedKey{"ArrowRight", "ArrowRight", 39, ""},
    NamedKey{"ArrowDown", "ArrowDown", 40, ""},
    NamedKey{"Home", "Home", 36, ""},
    NamedKey{"End", "End", 35, ""},
    NamedKey{"PageUp", "PageUp", 33, ""},
    NamedKey{"PageDown", "PageDown", 34, ""},
    NamedKey{"Space", "Space", 32, " "},
};

// 'a' and 'A' share code "KeyA" and key code 65, differing in key and text; '7' gives "Digit7" and
// 55. Punctuation keeps an empty code and 0.
KeyDefinition printable_key(char c) {
  KeyDefinition def{std::string(1, c), "", 0, std::string(1, c)};
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) {
    def.code = std::string("Key") + static_cast<char>(std::toupper(u));
    def.virtual_key_code = std::toupper(u);
  } else if (std::isdigit(u)) {
    def.code = std::string("Digit") + c;
    def.virtual_key_code = u;
  } else if (c == ' ') {
    def.code = "Space";
    def.virtual_key_code = 32;
  }
  return def;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<KeyDefinition> key_definition(std::string_view name) {
  for (const auto& named : NAMED_KEYS) {
    if (named.name == name) {
      // The key value of the space bar is the character itself, so "Space" and " " yield equal
      // definitions.
      return KeyDefinition{std::string(named.name == "Space" ? " " : named.name),
                           std::string(named.code), named.virtual_key_code,
                           std::string(named.text)};
    }
  }
  // Bytes of 0x80 and above fail this range whether char is signed or not.
  if (name.size() == 1 && name[0] >= 0x20 && name[0] < 0x7F) return printable_key(name[0]);
  return std::nullopt;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // "TWFu" gives 19, 22, 5, 46: after two values 12 bits are held, the top 8 are 77 ('M') and 4
    // stay for the next byte. Older bits shift out of the unsigned buffer harmlessly.
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Fewer than 8 leftover bits are dropped.
  return out;
}

}  // namespace marlowen::browser
