#include "common/json_error_text.h"

#include <boost/json/error.hpp>

namespace marlowen {

namespace {

// The cause of a parse error in the user's words; "格式不正确" for the rare ones.
const char* json_error_cause(const boost::system::error_code& ec) {
  namespace json = boost::json;
  if (ec == json::error::syntax) return "语法错误，可能多了或少了逗号、引号或括号";
  if (ec == json::error::extra_data) return "JSON 结束后还有多余的内容";
  if (ec == json::error::incomplete) return "内容不完整，缺少结尾的括号或引号";
  if (ec == json::error::too_deep) return "嵌套层数太多";
  if (ec == json::error::exponent_overflow) return "数字超出范围";
  if (ec == json::error::illegal_leading_surrogate ||
      ec == json::error::illegal_trailing_surrogate || ec == json::error::expected_hex_digit ||
      ec == json::error::expected_utf16_escape) {
    return "\\u 转义字符不正确";
  }
  return "格式不正确";
}

}  // namespace

std::string json_error_text(const boost::system::error_code& ec) {
  return std::string(json_error_cause(ec)) + "（" + ec.message() + "）";
}

}  // namespace marlowen
