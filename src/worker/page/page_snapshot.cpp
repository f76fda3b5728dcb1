/*
 * Takes a screenshot and the HTML of a tab under one shared deadline, then writes the pair and
 * thins out the folder. All waiting on the tab comes first and the disk work follows without a
 * suspension point, so a tab that fails leaves no file behind. Snapshots pair up by file name
 * alone, the .html beside its .png.
 */
#include "worker/page/page_snapshot.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/picture_names.h"

namespace marlowen {
namespace {

// Never negative: once the deadline has passed, the next request gets 0 ms. If the screenshot
// takes 3000 of 5000 ms, the HTML has 2000 left.
Millis left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(Millis(0),
                  std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()));
}

// Writes both files; on failure removes what it wrote and passes the failure on.
void write_snapshot(const std::filesystem::path& png_path, const std::string& png,
                    const std::string& html) {
  std::filesystem::path html_path = png_path;
  html_path.replace_extension(".html");
  try {
    write_file_atomically(png_path, png, SNAPSHOT_FILE_MODE);
    write_file_atomically(html_path, html, SNAPSHOT_FILE_MODE);
  } catch (...) {
    // The error code keeps a failed removal from throwing in place of the first failure.
    std::error_code ignored;
    std::filesystem::remove(png_path, ignored);
    throw;
  }
}

}  // namespace

Task<std::optional<std::filesystem::path>> save_page_snapshot(browser::Page& page,
                                                              const std::filesystem::path& folder,
                                                              const std::string& label) {
  const auto deadline = std::chrono::steady_clock::now() + SNAPSHOT_BOUND;
  std::string png;
  std::string html;
  try {
    png = co_await page.screenshot_png(left_until(deadline));
    // Only BrowserError ends quietly here; any other exception, such as a cancellation, reaches
    // the caller.
    html = co_await page.document_html(left_until(deadline));
  } catch (const browser::BrowserError&) {
    co_return std::nullopt;  // closed, crashed or hung: nothing to show
  }
  try {
    ensure_dir(folder);
    // Set at every snapshot and before any file is written, so a folder that was already there is
    // narrowed too.
    std::filesystem::permissions(folder, SNAPSHOT_DIR_PERMS);
    const std::string name = free_picture_path(
        now_stamp() + "_" + label + ".png",
        [&](const std::string& candidate) { return std::filesystem::exists(folder / candidate); });
    write_snapshot(folder / name, png, html);
    prune_snapshots(folder, SNAPSHOTS_KEPT);
    co_return std::filesystem::absolute(folder / name);
  } catch (const std::exception&) {
    co_return std::nullopt;  // a full disk or a folder that cannot be made costs no run
  }
}

void prune_snapshots(const std::filesystem::path& folder, size_t kept) {
  std::error_code ec;
  std::vector<std::filesystem::path> shots;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".png") shots.push_back(it->path());
  }
  // A folder that cannot be read leaves the list empty and ends here.
  if (shots.size() <= kept) return;
  std::sort(shots.begin(), shots.end());
  // With 22 snapshots and `kept` 20, it removes indexes 0 and 1, the earliest names. A failed
  // removal is passed over and the loop goes on.
  for (size_t i = 0; i + kept < shots.size(); ++i) {
    std::filesystem::path html = shots[i];
    html.replace_extension(".html");
    std::filesystem::remove(shots[i], ec);
    std::filesystem::remove(html, ec);
  }
}

}  // namespace marlowen
