// The browser on the working folder's profile: the one a run drives, and the one opened to
// sign in or to check the page. The profile keeps the user's sign-in and serves one
// browser at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen {

// The browser profile, relative to the working folder: keeps the user's sign-in.
inline constexpr const char* PROFILE_DIR = "doubao-profile";
// The line of a browser that would not close when asked and was ended; the reason follows.
inline constexpr const char* BROWSER_ENDED_BY_FORCE_TEXT =
    "[WARN] 浏览器未能正常关闭，已强制结束：";

// The line that says the browser is starting: on a profile that does not exist yet it says
// that a first start may ask the user to sign in once.
std::string browser_start_line();

// Checks, before anything starts, that a browser can start on the profile: throws
// PermanentFailure when no browser is found (browser_to_start(`executable`), or the one
// the driver looks up when that is empty) or a live browser holds
// the profile (a live browser's profile is not ours to start on, nor its preferences ours
// to rewrite).
void check_profile_browser_can_start(const std::filesystem::path& executable);

// Launches the browser on the profile, as the run drives it: its preferences marked as
// after a clean exit (no "restore pages" bar), automation not announced to the page.
// `executable` as above. Throws browser::BrowserError when it cannot be started.
Task<std::shared_ptr<browser::Browser>> launch_profile_browser(TaskScope& tasks,
                                                               std::filesystem::path executable);

// Closes `browser` the quick way, Browser.close, which lets it save its profile: for a job
// being cancelled. A browser already gone, or a second cancellation, is passed over:
// Browser::stop() ends it either way. Never fails.
Task<void> close_quietly(browser::Browser& browser);

}  // namespace marlowen
