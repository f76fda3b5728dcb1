// Finds the browser that a packaged distribution carries beside the program.
#pragma once

#include <filesystem>

namespace marlowen {

// Folder beside the executable in which a packaged distribution keeps its browser.
inline constexpr const char* PACKAGED_BROWSERS_DIR = "browsers";

// When the program runs from a packaged folder that holds PACKAGED_BROWSERS_DIR, points
// the browser driver at it (through its environment setting); otherwise changes nothing.
// Harmless to call again. Call it before any other thread reads the environment.
void setup_packaged_browser_env();

}  // namespace marlowen
