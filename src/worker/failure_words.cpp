#include "worker/failure_words.h"

#include "common/event_loop.h"

namespace marlowen {

std::string browser_failure_words(const browser::BrowserError& error) {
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

std::string failure_words(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const browser::BrowserError& e) {
    return browser_failure_words(e);
  } catch (...) {
    return failure_text(failure);
  }
}

}  // namespace marlowen
