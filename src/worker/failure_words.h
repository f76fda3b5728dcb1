// How the log words a failure for the user: in Chinese, by what went wrong.
#pragma once

#include <exception>
#include <string>

#include "browser/browser.h"

namespace marlowen {

// The words for a driver's failure, chosen by its kind. The driver's own message (English,
// naming protocol methods) never reaches the log lines the user reads.
std::string browser_failure_words(const browser::BrowserError& error);

// Why a navigation failed, for "无法打开聊天页面：…": the browser's reason in Chinese with its
// own name in brackets ("连接被拒绝（net::ERR_CONNECTION_REFUSED）"), or, for a navigation
// that ran out of time, how long it was given.
std::string navigation_failure_words(const browser::BrowserError& error);

// True when the browser refused the navigation for the address itself (not a valid
// address, a port it never opens, a scheme it does not load): no later try can open it.
bool address_never_opens(const browser::NavigationError& error);

// The words for `failure`: a driver's failure by its kind, any other by its message (the
// program's own failures are worded in Chinese where they are thrown).
std::string failure_words(const std::exception_ptr& failure);

}  // namespace marlowen
