// Finding the browser that a packaged distribution carries beside the program.
#pragma once

#include <filesystem>
#include <optional>

namespace marlowen {

// The folder, beside the program's executable, in which a packaged distribution ships
// its browser.
inline constexpr const char* PACKAGED_BROWSERS_DIR = "browsers";

// The browser executable that a packaged distribution carries in
// `exe_dir`/PACKAGED_BROWSERS_DIR, in it or a few sub-folders down, as an absolute path;
// nothing when there is none, including when the folder cannot be read. Never throws.
std::optional<std::filesystem::path> packaged_browser(const std::filesystem::path& exe_dir);

// The browser a run starts: `requested` when given; else the packaged browser beside the
// running program; else empty, for the driver to look up. Never throws.
std::filesystem::path browser_to_start(const std::filesystem::path& requested);

}  // namespace marlowen
