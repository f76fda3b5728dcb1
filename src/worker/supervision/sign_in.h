// Signing in without a run: the browser opened on the profile at the start address, for
// the user to sign in to the chat service, and closed by the user or by a Stop.
#pragma once

#include <filesystem>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "common/sync_queue.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// Said once the browser shows the chat page: what to do, and how the sign-in ends.
inline constexpr const char* SIGN_IN_LINE =
    "[INFO] 浏览器已打开聊天页面：请在其中登录豆包。登录好后关闭浏览器，或按“停止”，"
    "即完成登录（登录状态保存在 doubao-profile/，以后不用再登录）。";

// Opens the browser as run_browser_session does, says what the user is to do, and waits,
// without a bound, until the user closes the browser or `stop` is set (seen within
// STOP_POLL_PERIOD); the browser is closed then. Types nothing, submits nothing, saves
// nothing. Fails as run_browser_session does. The signature is that of an attempt of a run
// (`stat_q` gets nothing), so that the window's run thread can drive it.
Task<void> sign_in_attempt(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                           StatQueue& stat_q, const std::filesystem::path& log_file,
                           std::filesystem::path browser_executable = {});

}  // namespace marlowen
