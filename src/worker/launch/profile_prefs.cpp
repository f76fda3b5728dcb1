#include "worker/launch/profile_prefs.h"

#include <boost/json.hpp>
#include <string>

#include "common/fs.h"

namespace marlowen {

namespace {

namespace json = boost::json;

// Where Chromium keeps the preferences of its default profile inside a profile folder.
const std::filesystem::path PREFERENCES_FILE = std::filesystem::path("Default") / "Preferences";

}  // namespace

void mark_profile_exit_clean(const std::filesystem::path& profile_dir) {
  const std::filesystem::path file = profile_dir / PREFERENCES_FILE;
  try {
    if (!std::filesystem::is_regular_file(file)) return;
    json::value prefs = json::parse(read_file(file));
    json::value* profile_value =
        prefs.is_object() ? prefs.as_object().if_contains("profile") : nullptr;
    if (profile_value == nullptr || !profile_value->is_object()) return;
    json::object* profile = &profile_value->as_object();
    const json::value* exit_type = profile->if_contains("exit_type");
    if (exit_type != nullptr && *exit_type == "Normal") return;
    (*profile)["exit_type"] = "Normal";
    (*profile)["exited_cleanly"] = true;
    write_file_atomically(file, json::serialize(prefs));
  } catch (const std::exception&) {
    // A profile we cannot read or write is left as it is: at worst the browser offers
    // to restore its pages.
  }
}

}  // namespace marlowen
