// Checking the chat page without a run: which of the page profile's selectors find the
// input and the submit button, how many picture responses the page loads, and a snapshot
// of what it shows. For the user to see whether the program still knows the page.
#pragma once

#include <filesystem>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "common/sync_queue.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The check's verdict on a page where a round can type and submit.
inline constexpr const char* PAGE_FINE_LINE = "[DONE] 页面正常：找到输入框和发送按钮。";

// Opens the browser as run_browser_session does, with the run's page profile, waits for
// the page as a round would, and logs, each on a "[CHECK]" line: the input selector that
// found a visible element (or why none did), the submit selector that found a visible
// button (or that none did, so a round would press Enter), and how many picture responses
// the page loaded; then where its snapshot went, "[DONE] 页面检查完成。" and the verdict:
// PAGE_FINE_LINE, or what is missing and what to do. Types nothing and submits nothing. A Stop
// (seen within STOP_POLL_PERIOD) ends the check where it is. Throws PermanentFailure when
// the page profile cannot serve, and fails otherwise as run_browser_session does. The
// signature is that of an attempt of a run (`stat_q` gets nothing), so that the window's
// run thread can drive it.
Task<void> check_page_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                              StatQueue& stat_q, const std::filesystem::path& log_file,
                              std::filesystem::path browser_executable = {});

}  // namespace marlowen
