/*
 * Puts browser failures into short Chinese phrases for the user. A general failure arrives as an
 * exception pointer and is worded by its error kind, or by failure_text if it is no browser error.
 * Navigation failures go through a table of network errors instead, and the same row supplies both
 * the words and the verdict on whether the address can ever open.
 */
#include "worker/failure_words.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/event_loop.h"
#include "common/text.h"

namespace marlowen {

std::string browser_failure_words(const browser::BrowserError& error) {
  // There is no default case, so a compiler can warn when a new ErrorKind is added without words.
  switch (error.kind()) {
    case browser::ErrorKind::kFailed:
      return "浏览器未能完成操作";
    case browser::ErrorKind::kTimeout:
      return "页面未在限定时间内响应";
    case browser::ErrorKind::kScript:
      return "页面中的脚本出错";
    case browser::ErrorKind::kSelector:
      return "页面不接受选择器";
    case browser::ErrorKind::kClosed:
      return "浏览器或页签已关闭";
    case browser::ErrorKind::kCrashed:
      return "页签已崩溃";
  }
  return "浏览器未能完成操作";  // not reached: every kind has its words above
}

namespace {

struct NetErrorWords {
  std::string_view name;  // without "net::"
  const char* words;
  bool address_at_fault;  // the address itself can never be opened
};

// The network errors a user meets when a page does not open, in the user's words.
constexpr std::array<NetErrorWords, 20> NET_ERROR_WORDS = {{
    {"ERR_CONNECTION_REFUSED", "连接被拒绝", false},
    {"ERR_CONNECTION_RESET", "连接被重置", false},
    {"ERR_CONNECTION_CLOSED", "连接被关闭", false},
    {"ERR_CONNECTION_TIMED_OUT", "连接超时", false},
    {"ERR_TIMED_OUT", "连接超时", false},
    {"ERR_CONNECTION_FAILED", "连接失败", false},
    {"ERR_NAME_NOT_RESOLVED", "找不到这个主机名", false},
    {"ERR_NAME_RESOLUTION_FAILED", "无法解析主机名", false},
    {"ERR_INTERNET_DISCONNECTED", "没有网络连接", false},
    {"ERR_NETWORK_CHANGED", "网络已变化", false},
    {"ERR_ADDRESS_UNREACHABLE", "地址无法到达", false},
    {"ERR_PROXY_CONNECTION_FAILED", "无法连接代理服务器", false},
    {"ERR_EMPTY_RESPONSE", "服务器没有返回内容", false},
    {"ERR_SSL_PROTOCOL_ERROR", "加密连接失败", false},
    {"ERR_CERT_AUTHORITY_INVALID", "网站的证书不受信任", false},
    {"ERR_TOO_MANY_REDIRECTS", "重定向次数过多", false},
    {"ERR_INVALID_URL", "网址无效", true},
    {"ERR_UNSAFE_PORT", "浏览器不允许访问这个端口", true},
    {"ERR_UNKNOWN_URL_SCHEME", "浏览器不认识这种网址", true},
    {"ERR_DISALLOWED_URL_SCHEME", "浏览器不允许这种网址", true},
}};

// Takes the name with or without its "net::" prefix and compares the rest whole and case for case:
// "net::ERR_TIMED_OUT" finds ERR_TIMED_OUT, not ERR_CONNECTION_TIMED_OUT. The result is null for
// an unlisted name; otherwise it points into the constant table, so it stays valid and the caller
// frees nothing.
const NetErrorWords* known_net_error(std::string_view net_error) {
  if (net_error.starts_with("net::")) net_error.remove_prefix(5);
  const auto found = std::find_if(NET_ERROR_WORDS.begin(), NET_ERROR_WORDS.end(),
                                  [&](const NetErrorWords& e) { return e.name == net_error; });
  return found == NET_ERROR_WORDS.end() ? nullptr : &*found;
}

}  // namespace

std::string navigation_failure_words(const browser::BrowserError& error) {
  // Casting a pointer gives null instead of throwing, so a BrowserError of another type falls to
  // the time limit wording.
  const auto* navigation = dynamic_cast<const browser::NavigationError*>(&error);
  if (navigation == nullptr) {
    // Whole seconds only: the division drops any remainder, so 2500 would read as 2.
    return "页面未在 " + std::to_string(browser::DEFAULT_NAVIGATION_TIMEOUT.count() / 1000) +
           " 秒内载入";
  }
  const NetErrorWords* known = known_net_error(navigation->net_error());
  // The browser's own error name follows the words in brackets, so an unlisted error, which gets
  // only the general phrase, can still be told apart.
  const std::string reason = one_line_excerpt(navigation->net_error(), LOGGED_TEXT_CHARS);
  return std::string(known != nullptr ? known->words : "页面载入失败") + "（" + reason + "）";
}

bool address_never_opens(const browser::NavigationError& error) {
  const NetErrorWords* known = known_net_error(error.net_error());
  // An unlisted error counts as possibly passing: ERR_INVALID_URL gives true, while ERR_TIMED_OUT
  // or an unknown name gives false.
  return known != nullptr && known->address_at_fault;
}

std::string failure_words(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how the type behind the pointer is recovered. `failure` must hold an
    // exception, since rethrowing a null pointer is undefined.
    std::rethrow_exception(failure);
  } catch (const browser::BrowserError& e) {
    return browser_failure_words(e);
  } catch (...) {
    return failure_text(failure);
  }
}

}  // namespace marlowen
