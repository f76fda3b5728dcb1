// Finding the browser that a packaged distribution carries beside the program.
#pragma once

#include <filesystem>
#include <optional>

namespace marlowen {

// The folder, beside the program's executable, in which a packaged distribution ships
// its browser.
inline constexpr const char* PACKAGED_BROWSERS_DIR = "browsers";

// The full path of `exe_dir`/PACKAGED_BROWSERS_DIR when that folder holds a browser
// executable, in it or a few sub-folders down; nothing otherwise,
// including when the folder cannot be read. Never throws.
std::optional<std::filesystem::path> find_packaged_browsers(const std::filesystem::path& exe_dir);

// The folder inside find_packaged_browsers(`exe_dir`) that directly holds the browser
// executable (the driver looks for the executable in its folders, not below them);
// nothing when there is no packaged browser. Never throws.
std::optional<std::filesystem::path> packaged_browser_folder(const std::filesystem::path& exe_dir);

// When the program runs from a packaged distribution, points the browser driver at the
// browser it carries by setting BROWSERS_PATH_ENV to packaged_browser_folder(); otherwise
// changes nothing. Harmless to call again. Never throws. Any thread may call it, but it writes the
// process environment.
void setup_packaged_browser_env();

}  // namespace marlowen
