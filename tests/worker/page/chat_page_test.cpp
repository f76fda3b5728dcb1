// Which responses of the chat page are picture candidates, and how a round explains a
// missing input.
#include "worker/page/chat_page.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marlowen {
namespace {

// Checks how picture responses are recognised by address or content type, and which reason is
// given when a tab offers no prompt input. The first two tests are plain tables. The last one runs
// the real explanation code on a fake tab whose state and probe answer are scripted, and also
// counts the probes made.
TEST(LooksLikeImageUrl, MatchesAnyMarkerAnywhereAfterLowerCasing) {
  const std::vector<std::string>& builtin = builtin_page_profile().image_url_markers;
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a/B.PNG?x=1", true},
      {"https://example.com/download?name=cat.png", true},
      {"https://example.com/a.jpgfoo", true},
      {"https://example.com/a.JPEG", true},
      {"https://example.com/photo.webp#frag", true},
      {"https://P3-FLOW-IMAGEX-SIGN.example.com/obj", true},
      {"https://cdn.byteimg.com/obj", true},
      {"https://example.com/a.gif", false},
      {"https://example.com/png", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(looks_like_image_url(url, builtin), expected) << url;
  }
  // A profile's markers replace the service's; the file extensions stay.
  const std::vector<std::string> moved = {"img.example"};
  // Matching ignores the letter case of the address, and a marker may sit anywhere in it, here
  // inside the host name.
  EXPECT_TRUE(looks_like_image_url("https://IMG.example.net/obj", moved));
  EXPECT_FALSE(looks_like_image_url("https://cdn.byteimg.com/obj", moved));
  EXPECT_TRUE(looks_like_image_url("https://example.com/a.webp", moved));
}

TEST(IsImageContentType, NeedsTheExactLowerCasePrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"image/png", true},
      {"image/webp; charset=binary", true},
      {"image/", true},
      {"Image/png", false},
      {" image/png", false},
      {"text/html", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& [type, expected] : cases) {
    EXPECT_EQ(is_image_content_type(type), expected) << '"' << type << '"';
  }
}

// A tab that is open or closed, answers the responsiveness probe or not, and may close
// while it is probed. Nothing else of it is used.
class ProbedPage : public browser::Page {
 public:
  // A hanging tab is played by a probe that returns false at once, so the test never waits for a
  // timeout.
  enum class Probe { kAnswers, kHangs, kClosesMeanwhile };
  ProbedPage(bool closed, Probe probe) : closed_(closed), probe_(probe) {}

  Task<bool> responds_within(Millis) override {
    ++probes_;
    // The tab closes during the probe, so a caller that looked at is_closed() only beforehand
    // would wrongly report a hung tab.
    if (probe_ == Probe::kClosesMeanwhile) closed_ = true;
    co_return probe_ == Probe::kAnswers;
  }
  bool is_closed() const override { return closed_; }
  int probes() const { return probes_; }

  Task<void> goto_url(const std::string&, Millis) override { co_await unused(); }
  Task<void> wait_for_network_idle(Millis) override { co_await unused(); }
  void on_response(ResponseHandler) override {}
  Task<std::shared_ptr<browser::Element>> wait_for_selector(const browser::Selector&,
                                                            Millis) override {
    co_await unused();
    co_return nullptr;
  }
  Task<boost::json::value> evaluate(const std::string&, const boost::json::value&,
                                    Millis) override {
    co_await unused();
    co_return nullptr;
  }
  Task<void> click_at(double, double) override { co_await unused(); }
  Task<int> close_opened_tabs() override {
    co_await unused();
    co_return 0;
  }
  Task<void> keyboard_type(const std::string&, Millis) override { co_await unused(); }
  Task<void> keyboard_press(const std::string&) override { co_await unused(); }
  Task<void> wait_for_timeout(Millis) override { co_await unused(); }
  void on_dialog(DialogHandler) override {}
  Task<std::string> screenshot_png(Millis) override {
    co_await unused();
    co_return "";
  }
  Task<std::string> document_html(Millis) override {
    co_await unused();
    co_return "";
  }
  void test_crash() override {}
  Task<void> close() override { co_await unused(); }

 private:
  // The co_return after the throw is never reached but makes this a coroutine, so the error
  // surfaces where the call is awaited. Any use of the page beyond probing thus fails the test.
  static Task<void> unused() {
    throw browser::BrowserError("not used by the test");
    co_return;
  }
  bool closed_;
  Probe probe_;
  int probes_ = 0;
};

TEST(WhyNoPromptInput, AClosedTabIsNotBlamedOnTheSelectors) {
  using Probe = ProbedPage::Probe;
  // A tab already closed must be recognised without a probe, hence the count of 0. The other cases
  // need exactly one, and the selectors are blamed only when the tab answers.
  const struct {
    const char* name;
    bool closed;
    Probe probe;
    const char* reason;
    int probes;
  } cases[] = {
      {"closed", true, Probe::kAnswers, "页签已关闭或已崩溃，未能输入提示词。", 0},
      {"closes while probed", false, Probe::kClosesMeanwhile,
       "页签已关闭或已崩溃，未能输入提示词。", 1},
      {"hung", false, Probe::kHangs, "页签无响应，未能输入提示词。", 1},
      {"answers", false, Probe::kAnswers, "找不到提示词输入框，请调整选择器。", 1},
  };
  for (const auto& c : cases) {
    // A fresh page for each case, since probing changes both the counter and, in one case, the
    // closed flag.
    ProbedPage page(c.closed, c.probe);
    std::string reason;
    EventLoop loop;
    // The lambda is a coroutine that uses its captures while it runs. Its temporary object lives
    // until the end of this statement, and so until run() has finished.
    loop.run([&]() -> Task<void> { reason = co_await why_no_prompt_input(page, Millis(10)); }());
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(page.probes(), c.probes) << c.name;
  }
}

}  // namespace
}  // namespace marlowen
