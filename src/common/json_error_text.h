// What the user reads about a JSON text that does not parse: the common causes in Chinese,
// with the parser's own words after them, in brackets, for searching.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace marlowen {

// "语法错误（syntax error）" and the like for a Boost.JSON parse error `ec`; a cause without
// words of its own is "格式不正确（{its message}）". Any thread may call it; never fails.
std::string json_error_text(const boost::system::error_code& ec);

}  // namespace marlowen
