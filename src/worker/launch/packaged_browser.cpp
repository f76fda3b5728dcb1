#include "worker/launch/packaged_browser.h"

#include <string_view>
#include <system_error>

#include "browser/process.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

// A distribution keeps each browser build in its own versioned sub-folders
// (e.g. browsers/chromium-1234/chrome-linux/chrome); deeper trees are not ours.
constexpr int PACKAGED_BROWSER_SEARCH_DEPTH = 4;

bool is_browser_executable(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  const std::string name = entry.path().filename().string();
  // The names the driver looks a browser up by.
  for (std::string_view known : browser::BROWSER_EXECUTABLE_NAMES) {
    if (name == known) return true;
  }
  return false;
}

// The browser executable in `dir` or a few folders below it.
std::optional<fs::path> browser_below(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (is_browser_executable(*it)) return it->path();
    if (it.depth() + 1 >= PACKAGED_BROWSER_SEARCH_DEPTH) it.disable_recursion_pending();
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> packaged_browser(const fs::path& exe_dir) {
  std::error_code ec;
  const fs::path dir = fs::absolute(exe_dir / PACKAGED_BROWSERS_DIR, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return browser_below(dir);
}

fs::path browser_to_start(const fs::path& requested) {
  if (!requested.empty()) return requested;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return packaged_browser(exe.parent_path()).value_or(fs::path());
}

}  // namespace marlowen
