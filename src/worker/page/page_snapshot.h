// Snapshots of a tab that surprised the run (a failed round, a tab that stopped receiving
// pictures): its screenshot and its HTML, kept in the working folder's logs for the user
// to see what the page showed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen {

// Where the snapshots go, relative to the working folder.
inline constexpr const char* SNAPSHOT_DIR = "logs/snapshots";
// The snapshots kept per working folder: enough to cover a bad hour, few enough that a
// page that fails every round for days fills no disk.
inline constexpr size_t SNAPSHOTS_KEPT = 20;
// A snapshot shows the signed-in page (the user's chats and account): its files are the
// user's alone, in a folder only the user may open.
inline constexpr unsigned SNAPSHOT_FILE_MODE = 0600;
inline constexpr std::filesystem::perms SNAPSHOT_DIR_PERMS = std::filesystem::perms::owner_all;
// What taking one may take: a healthy tab answers within a second; a hung one gives none.
inline constexpr Millis SNAPSHOT_BOUND{5000};

// Saves the tab `label`'s screenshot and HTML as `folder`/{stamp}_{label}.png and .html
// (a name taken already gets "-2", "-3", …), with SNAPSHOT_FILE_MODE in a folder of
// SNAPSHOT_DIR_PERMS (made so when it was more open), then removes the oldest snapshots beyond
// SNAPSHOTS_KEPT. Returns the .png file's absolute path; nothing when the tab gave no screenshot
// within SNAPSHOT_BOUND or the files could not be written (what was written is removed).
// Fails only when cancelled. Runs on the event loop.
Task<std::optional<std::filesystem::path>> save_page_snapshot(browser::Page& page,
                                                              const std::filesystem::path& folder,
                                                              const std::string& label);

// Removes the oldest snapshots in `folder` (by name, which begins with its time stamp)
// until at most `kept` remain, each .png with its .html. Never fails.
void prune_snapshots(const std::filesystem::path& folder, size_t kept);

}  // namespace marlowen
