// The fingerprint of a picture: a 64-bit difference hash, compared by Hamming distance.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlowen {

// Greatest Hamming distance at which two fingerprints count as the same picture: a
// rescaled or re-encoded copy lands within it, different pictures lie far beyond it.
inline constexpr int DUP_HAMMING_THRESH = 6;

// A plain 64-bit value; copied freely, safe to use from any thread.
class Fingerprint {
 public:
  constexpr Fingerprint() = default;
  constexpr explicit Fingerprint(uint64_t bits) : bits_(bits) {}

  // The value of exactly 16 hex digits (either case), or nothing for any other text.
  static std::optional<Fingerprint> parse(std::string_view hex);

  constexpr uint64_t bits() const { return bits_; }
  // Exactly 16 lower-case hex digits, zero-padded on the left, most significant first.
  std::string hex() const;
  // The number of bits, 0 to 64, in which the two fingerprints differ.
  int distance(Fingerprint other) const;

  // Ordered by value, so that fingerprints can key ordered maps.
  friend constexpr auto operator<=>(Fingerprint, Fingerprint) = default;

 private:
  uint64_t bits_ = 0;
};

}  // namespace marlowen
