// A stand-in for a browser response: fixed address, headers and body, or a failing body.
#pragma once

#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen::testing {

class FakeResponse : public browser::Response {
 public:
  // An empty `content_type` means the response has no Content-Type header.
  FakeResponse(std::string url, std::string content_type, std::string body, bool fails = false)
      : url_(std::move(url)), body_(std::move(body)), fails_(fails) {
    if (!content_type.empty()) headers_["content-type"] = std::move(content_type);
  }
  const std::string& url() const override { return url_; }
  const browser::Headers& headers() const override { return headers_; }
  int status() const override { return 200; }
  // Gives way to the event loop once, as a real read does, then yields the body or fails.
  Task<std::string> body() override {
    co_await sleep_for(Millis(0));
    if (fails_) throw browser::BrowserError("no body for this response");
    co_return body_;
  }

 private:
  std::string url_;
  browser::Headers headers_;
  std::string body_;
  bool fails_;
};

}  // namespace marlowen::testing
