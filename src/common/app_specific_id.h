// An id derived from the machine id for one application, as systemd's
// sd_id128_get_machine_app_specific derives it: machine-id(5) asks that the machine id
// itself never leave the machine, and that programs show a keyed hash of it instead.
// Stateless; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace marlowen {

// The SHA-256 digest of `bytes`. Never fails.
std::array<uint8_t, 32> sha256(std::string_view bytes);

// The id of the machine whose id is `machine_id` for the application `app_id`, both 32
// hex digits: the first 16 bytes of HMAC-SHA256 keyed by the machine id's bytes over the
// application id's, marked as a random (version 4) UUID; 32 lowercase hex digits. Throws
// std::invalid_argument when either is not 32 hex digits.
std::string app_specific_id(std::string_view machine_id, std::string_view app_id);

}  // namespace marlowen
