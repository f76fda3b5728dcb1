// How a message names a system call's failure for the user: the common causes in Chinese,
// the system's own words after them in brackets, so that nothing it said is lost.
#pragma once

#include <string>
#include <system_error>

namespace marlowen {

// The cause of `error` for a message: "不存在（No such file or directory）"; a cause
// without Chinese words of its own is "出错" with the system's words.
std::string system_reason_words(const std::error_code& error);

}  // namespace marlowen
