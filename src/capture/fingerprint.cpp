/*
 * Turns fingerprints into 16-digit hex text and back and counts differing bits; text that parse
 * accepts comes back from hex unchanged except for letter case.
 */
#include "capture/fingerprint.h"

#include <bit>

#include "common/text.h"

namespace marlowen {
namespace {

constexpr size_t HEX_DIGITS = 16;

}  // namespace

std::optional<Fingerprint> Fingerprint::parse(std::string_view hex) {
  if (hex.size() != HEX_DIGITS) return std::nullopt;
  uint64_t bits = 0;
  for (char c : hex) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // The first digit ends in the top four bits; 16 shifts of 4 fill the 64 bits exactly.
    bits = bits << 4 | static_cast<uint64_t>(digit);
  }
  return Fingerprint(bits);
}

std::string Fingerprint::hex() const {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(HEX_DIGITS, '0');
  uint64_t rest = bits_;
  for (size_t i = HEX_DIGITS; i-- > 0; rest >>= 4) text[i] = DIGITS[rest & 0xF];
  return text;
}

int Fingerprint::distance(Fingerprint other) const {
  return std::popcount(bits_ ^ other.bits_);
}

}  // namespace marlowen
