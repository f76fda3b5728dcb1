/*
 * Derives an application's own id from the machine id with a self-contained SHA-256 and HMAC.
 * app_specific_id turns both hex ids into bytes, hashes them with the machine id as the key, and
 * keeps half of the digest as the new id. sha256 pads its input and feeds it to compress block by
 * block, with the running state carried from one block to the next.
 */
#include "common/app_specific_id.h"

#include <stdexcept>

#include "common/text.h"

namespace marlowen {
namespace {

constexpr size_t SHA256_BLOCK_BYTES = 64;
constexpr size_t ID_BYTES = 16;

constexpr std::array<uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `bits` must lie between 1 and 31, as a shift by 32 would be undefined; the callers here use 2 to
// 25.
constexpr uint32_t rotate_right(uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

// Folds the 64-byte block at `block` into `state`.
void compress(std::array<uint32_t, 8>& state, const uint8_t* block) {
  std::array<uint32_t, 64> w{};
  // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380.
  for (size_t i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (size_t i = 16; i < 64; ++i) {
    const uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on a copy because the old state is added back at the end.
  std::array<uint32_t, 8> v = state;
  for (size_t i = 0; i < 64; ++i) {
    const uint32_t s1 = rotate_right(v[4], 6) ^ rotate_right(v[4], 11) ^ rotate_right(v[4], 25);
    const uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const uint32_t t1 = v[7] + s1 + choice + ROUND_CONSTANTS[i] + w[i];
    const uint32_t s0 = rotate_right(v[0], 2) ^ rotate_right(v[0], 13) ^ rotate_right(v[0], 22);
    const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // The right side is built entirely from the old values before the assignment, so every word
    // moves one place down without temporaries.
    v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
  }
  for (size_t i = 0; i < 8; ++i) state[i] += v[i];
}

// The 16 bytes that the 32 hex digits `hex` spell. Throws std::invalid_argument.
std::string id_bytes(std::string_view hex) {
  // Besides rejecting wrong lengths, this makes the count even, so hex[i + 1] below is always in
  // range.
  if (hex.size() != 2 * ID_BYTES) throw std::invalid_argument("not a 128-bit id");
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("not a 128-bit id");
    // "a7" gives 10 * 16 + 7 = 167.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  // Keys of a block or less, as ids are, are padded with zeros.
  std::string inner(SHA256_BLOCK_BYTES, '\x36');
  std::string outer(SHA256_BLOCK_BYTES, '\x5c');
  // Requires a key of at most 64 bytes, the length of both pads. Bytes past the key keep the bare
  // pad value, which equals padding the key with zeros.
  for (size_t i = 0; i < key.size(); ++i) {
    inner[i] = static_cast<char>(inner[i] ^ key[i]);
    outer[i] = static_cast<char>(outer[i] ^ key[i]);
  }
  // The inner hash covers pad and message; the outer one covers its own pad and the 32 raw bytes
  // of the inner digest.
  const std::array<uint8_t, 32> inner_digest = sha256(inner.append(message));
  const std::array<uint8_t, 32> digest =
      sha256(outer.append(inner_digest.begin(), inner_digest.end()));
  return {digest.begin(), digest.end()};
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint32_t, 8> state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Pads to whole blocks: 0x80, zeros up to 8 bytes short of a block, then the length. Three bytes
  // fill one block; 56 bytes need two, as the length no longer fits in the first.
  std::string padded(bytes);
  padded += '\x80';
  while (padded.size() % SHA256_BLOCK_BYTES != SHA256_BLOCK_BYTES - 8) padded += '\0';
  // Counts the bits of the original input, not of the padded copy.
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  for (int shift = 56; shift >= 0; shift -= 8) padded += static_cast<char>(bits >> shift);
  for (size_t at = 0; at < padded.size(); at += SHA256_BLOCK_BYTES) {
    compress(state, reinterpret_cast<const uint8_t*>(padded.data() + at));
  }
  std::array<uint8_t, 32> digest{};
  // Writes each state word big-endian: byte 5 is state[1] >> 16.
  for (size_t i = 0; i < 32; ++i)
    digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

std::string app_specific_id(std::string_view machine_id, std::string_view app_id) {
  std::string id = hmac_sha256(id_bytes(machine_id), id_bytes(app_id)).substr(0, ID_BYTES);
  // As a random UUID: version 4, variant 1, as systemd marks it.
  id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);
  // Keeps the low six bits and sets the top two to 10, so 0xff becomes 0xbf.
  id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);
  return hex_text(id);
}

}  // namespace marlowen
