#include "worker/run_failure.h"

#include <string>

#include "browser/browser.h"
#include "browser/process.h"
#include "common/fs.h"

namespace marlowen {

bool is_permanent_failure(const std::exception_ptr& error) {
  return holds_failure<PermanentFailure>(error);
}

void check_output_folder(const std::filesystem::path& output_dir) {
  try {
    ensure_dir(output_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw PermanentFailure("cannot create the output folder " + output_dir.string() + ": " +
                           e.code().message());
  }
}

void check_browser_found(const std::filesystem::path& requested) {
  try {
    browser::find_browser(requested, browser::browser_search_folders());
  } catch (const browser::BrowserError& e) {
    throw PermanentFailure(e.what());
  }
}

}  // namespace marlowen
