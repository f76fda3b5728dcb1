#include "common/computer_id.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/app_specific_id.h"
#include "common/fs.h"
#include "common/text.h"

namespace marlowen {
namespace fs = std::filesystem;
namespace {

// Random bytes of a made id: as many as a machine id holds (128 bits).
constexpr size_t COMPUTER_ID_BYTES = 16;

// `text` as an id: 32 hex digits (either case) with blanks around them; nothing
// otherwise (an empty file, "uninitialized" from a system image not booted yet).
std::optional<std::string> as_id(std::string_view text) {
  const std::string id = ascii_lower(trim(text));
  if (id.size() != 2 * COMPUTER_ID_BYTES) return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), [](char c) { return hex_digit_value(c) >= 0; })) {
    return std::nullopt;
  }
  if (id == std::string(id.size(), '0')) return std::nullopt;
  return id;
}

// The id in `file`; nothing when it cannot be read or holds none.
std::optional<std::string> id_in(const fs::path& file) {
  try {
    return as_id(read_file(file));
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

std::string random_id() {
  std::array<unsigned char, COMPUTER_ID_BYTES> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw fs::filesystem_error("cannot make a computer id",
                                 std::error_code(errno, std::generic_category()));
    }
    filled += static_cast<size_t>(n);
  }
  return hex_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::mutex id_mutex;
std::string id_for_tests;       // under id_mutex
std::string earlier_for_tests;  // under id_mutex

}  // namespace

fs::path user_config_folder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return fs::path(xdg) / "marlowen";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".config" / "marlowen";
}

std::string computer_id_from(const fs::path& machine_id_file, const fs::path& config_folder) {
  if (const auto id = id_in(machine_id_file)) return app_specific_id(*id, COMPUTER_ID_APP_ID);
  return earlier_computer_id_from(machine_id_file, config_folder);
}

std::string earlier_computer_id_from(const fs::path& machine_id_file,
                                     const fs::path& config_folder) {
  if (const auto id = id_in(machine_id_file)) return *id;
  const fs::path kept = config_folder / COMPUTER_ID_FILE_NAME;
  if (const auto id = id_in(kept)) return *id;
  ensure_dir(config_folder);
  const std::string made = random_id();
  if (fs::exists(kept)) {
    write_file_atomically(kept, made + "\n");  // a damaged file: made again
    return made;
  }
  try {
    publish_new_file(kept, made + "\n");
    return made;
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::file_exists) throw;
  }
  // Another program made one at the same moment: its id is this computer's.
  if (const auto id = id_in(kept)) return *id;
  throw fs::filesystem_error("cannot read the computer id", kept,
                             std::make_error_code(std::errc::invalid_argument));
}

std::string computer_id() {
  {
    const std::lock_guard lock(id_mutex);
    if (!id_for_tests.empty()) return id_for_tests;
  }
  // A failure leaves it unset: the next call tries again.
  static const std::string FOUND = computer_id_from(MACHINE_ID_FILE, user_config_folder());
  return FOUND;
}

std::string earlier_computer_id() {
  {
    const std::lock_guard lock(id_mutex);
    if (!id_for_tests.empty()) return earlier_for_tests.empty() ? id_for_tests : earlier_for_tests;
  }
  static const std::string FOUND = earlier_computer_id_from(MACHINE_ID_FILE, user_config_folder());
  return FOUND;
}

void set_computer_id_for_tests(const std::string& id, const std::string& earlier) {
  const std::lock_guard lock(id_mutex);
  id_for_tests = id;
  earlier_for_tests = earlier;
}

}  // namespace marlowen
