// How the log words a failure for the user: in Chinese, by what went wrong.
#pragma once

#include <exception>
#include <string>

#include "browser/browser.h"

namespace marlowen {

// The words for a driver's failure, chosen by its kind. The driver's own message (English,
// naming protocol methods) never reaches the log lines the user reads.
std::string browser_failure_words(const browser::BrowserError& error);

// The words for `failure`: a driver's failure by its kind, any other by its message (the
// program's own failures are worded in Chinese where they are thrown).
std::string failure_words(const std::exception_ptr& failure);

}  // namespace marlowen
