#include "worker/packaged_browser.h"

#include <cstdlib>
#include <system_error>

#include "browser/browser.h"

namespace marlowen {

void setup_packaged_browser_env() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto folder = exe.parent_path() / PACKAGED_BROWSERS_DIR;
  if (std::filesystem::is_directory(folder, ec)) {
    ::setenv(browser::BROWSERS_PATH_ENV, folder.c_str(), 1);
  }
}

}  // namespace marlowen
