// The browser profile's record of how the browser last ended.
#pragma once

#include <filesystem>

namespace marlowen {

// Records in the profile under `profile_dir` that the browser last ended normally, so
// that a browser started after a crash or a kill opens without offering to restore the
// pages of the ended one. Changes nothing when the profile has no preferences yet or
// they cannot be read as expected; never throws.
void mark_profile_exit_clean(const std::filesystem::path& profile_dir);

}  // namespace marlowen
