// The driver against real Chromium (under Xvfb) and the local chat page. One browser is
// shared by the suite; every test gets a fresh tab.
#include "browser/browser.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_test_util.h"
#include "browser/driver_loop.h"
#include "fixtures/chat_server.h"
#include "support/processes.h"

namespace marlowen::browser {
namespace {

namespace json = boost::json;
using marlowen::testing::ChatServer;
using marlowen::testing::DriverLoop;
using marlowen::testing::HANG_LIMIT;
using marlowen::testing::Outcome;
using marlowen::testing::outcome_of;

// Short waits: the page is local, so anything that takes longer is a fault.
constexpr Millis SHORT_WAIT{3'000};
// For waits that are meant to time out.
constexpr Millis EXPIRING_WAIT{300};

std::string pattern_bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);  // as /bytes sends
  return bytes;
}

// Adds components to the end of the body whose shadow roots hold inputs of class "pick",
// each with its root's name as id: "doc", the document's own, placed after the first
// component's host; "outer", in that component's open root, placed after a nested
// component; "inner", in the nested component's open root, beside a button "深处" and a
// hidden paragraph "#hidden-deep"; "second", in a second component's open root; "sealed",
// in a closed root beside a button "封闭". window.picks holds the inputs in that order.
constexpr const char* ADD_SHADOW_PARTS_SCRIPT = R"JS(() => {
  const attach = (host, mode, html) => {
    const root = host.attachShadow({mode});
    root.innerHTML = html;
    return root;
  };
  document.body.insertAdjacentHTML('beforeend', '<outer-part></outer-part>' +
      '<input class="pick" id="doc"><second-part></second-part><sealed-part></sealed-part>');
  const outer = attach(document.querySelector('outer-part'), 'open',
      '<inner-part></inner-part><input class="pick" id="outer">');
  const inner = attach(outer.querySelector('inner-part'), 'open',
      '<input class="pick" id="inner"><button>深处</button>' +
      '<p id="hidden-deep" style="visibility:hidden">x</p>');
  const second = attach(document.querySelector('second-part'), 'open',
      '<input class="pick" id="second">');
  const sealed = attach(document.querySelector('sealed-part'), 'closed',
      '<input class="pick" id="sealed"><button>封闭</button>');
  window.picks = [document, outer, inner, second, sealed].map((r) => r.querySelector('.pick'));
})JS";

json::object suite_server_config() {
  // "late": its headers go out at once, its body three seconds later.
  return json::parse(R"({"rounds": [[{"name": "late", "fixed_url": true, "delay_ms": 3000,
      "generate": {"width": 90, "height": 160, "format": "PNG"}}]]})")
      .as_object();
}

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loop_ = std::make_unique<DriverLoop>();
    server_ = std::make_unique<ChatServer>(suite_server_config());
    profile_ = marlowen::testing::make_temp_dir();
    try {
      loop_->run([]() -> Task<void> {
        browser_ = co_await Browser::launch(loop_->scope(),
                                            marlowen::testing::test_launch_options(profile_));
      }());
    } catch (const std::exception& e) {
      launch_error_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    if (browser_) browser_->stop();
    browser_.reset();
    loop_.reset();
    server_.reset();
    std::filesystem::remove_all(profile_);
  }

  void SetUp() override {
    ASSERT_TRUE(browser_) << launch_error_;
    run([this]() -> Task<void> { page_ = co_await browser_->new_page(); }());
  }

  void TearDown() override {
    if (page_ && !page_->is_closed()) run(page_->close());
    page_.reset();
  }

  static void run(Task<void> task) { loop_->run(std::move(task)); }

  static Task<std::string> text_of(Page& page, const std::string& selector) {
    auto value = co_await page.evaluate(
        "(sel) => { const e = document.querySelector(sel);"
        " return e.isContentEditable ? e.innerText : e.value; }",
        json::value(selector));
    co_return std::string(value.as_string());
  }

  static inline std::unique_ptr<DriverLoop> loop_;
  static inline std::unique_ptr<ChatServer> server_;
  static inline std::filesystem::path profile_;
  static inline std::shared_ptr<Browser> browser_;
  static inline std::string launch_error_;
  std::shared_ptr<Page> page_;
};

TEST_F(BrowserTest, NavigatesAndWaitsForTheNetworkToGoIdle) {
  run([this]() -> Task<void> {
    co_await page_->goto_url(server_->url("/"), SHORT_WAIT);
    co_await page_->wait_for_network_idle(SHORT_WAIT);
    auto title = co_await page_->evaluate("() => document.title");
    EXPECT_EQ(title, json::value("Marlowen test chat"));

    // A request still in flight keeps the network busy.
    co_await page_->evaluate("() => { fetch('/slow?ms=2000'); }");
    Outcome busy = co_await outcome_of(page_->wait_for_network_idle(EXPIRING_WAIT));
    EXPECT_TRUE(busy.timed_out) << busy.message;

    Outcome slow =
        co_await outcome_of(page_->goto_url(server_->url("/slow?ms=2000"), EXPIRING_WAIT));
    EXPECT_TRUE(slow.timed_out) << slow.message;
    EXPECT_NE(slow.message.find("navigating to"), std::string::npos) << slow.message;
  }());
  EXPECT_EQ(server_->records("page").size(), 1u);
}

Task<void> read_body(std::shared_ptr<Response> response, std::map<std::string, std::string>* bodies,
                     std::vector<std::string>* errors) {
  try {
    (*bodies)[response->url()] = co_await response->body();
  } catch (const BrowserError& e) {
    errors->push_back(e.what());
  }
}

TEST_F(BrowserTest, ResponsesCarryLowerCaseHeadersAndTheBodyAsSent) {
  const std::vector<size_t> sizes = {1000, 30u << 20};
  std::map<std::string, std::string> bodies;
  std::map<std::string, Headers> headers;
  std::vector<std::string> errors;
  std::vector<TaskHandle> reads;
  // Reads start at once, before the bodies have finished loading.
  page_->on_response([&](std::shared_ptr<Response> response) {
    headers[response->url()] = response->headers();
    reads.push_back(loop_->scope().spawn(read_body(response, &bodies, &errors)));
  });
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    co_await page_->evaluate(
        "async (sizes) => { for (const n of sizes)"
        " await (await fetch('/bytes?n=' + n)).arrayBuffer(); }",
        json::value_from(sizes));
    for (auto& read : reads) co_await read.wait();
  }());
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (size_t n : sizes) {
    const std::string url = server_->url("/bytes?n=" + std::to_string(n));
    ASSERT_TRUE(bodies.count(url)) << url;
    EXPECT_TRUE(bodies[url] == pattern_bytes(n)) << url << ": " << bodies[url].size() << " bytes";
    EXPECT_EQ(headers[url]["content-type"], "application/octet-stream");
    for (const auto& [name, value] : headers[url]) {
      EXPECT_TRUE(std::none_of(name.begin(), name.end(), ::isupper)) << name;
    }
  }
}

TEST_F(BrowserTest, BodyReadsFailForRedirectsFailedLoadsAndClosedTabs) {
  std::vector<std::shared_ptr<Response>> responses;
  AsyncEvent late_arrived;
  page_->on_response([&](std::shared_ptr<Response> response) {
    responses.push_back(response);
    if (response->url().ends_with("late.png?again")) late_arrived.set();
  });
  auto find = [&](const std::string& path) {
    for (auto& r : responses) {
      if (r->url() == server_->url(path)) return r;
    }
    throw std::runtime_error("no response for " + path);
  };
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/redirect?to=/blank"), SHORT_WAIT);
    auto redirect = find("/redirect?to=/blank");
    EXPECT_EQ(redirect->status(), 302);
    EXPECT_EQ(redirect->headers().at("location"), "/blank");
    Outcome read = co_await outcome_of([](auto r) -> Task<void> { co_await r->body(); }(redirect));
    EXPECT_NE(read.message.find("redirect"), std::string::npos) << read.message;
    std::string blank = co_await find("/blank")->body();
    EXPECT_NE(blank.find("<title>blank</title>"), std::string::npos);

    // Aborted once its headers are in: the load fails.
    co_await page_->evaluate(
        "async () => { const c = new AbortController();"
        " await fetch('/img/late.png', {signal: c.signal}); c.abort(); }");
    read = co_await outcome_of(
        [](auto r) -> Task<void> { co_await r->body(); }(find("/img/late.png")));
    EXPECT_NE(read.message.find("load failed"), std::string::npos) << read.message;

    // The tab closes while the body is still on its way.
    co_await page_->evaluate("() => { fetch('/img/late.png?again'); }");
    EXPECT_TRUE(co_await late_arrived.wait_for(SHORT_WAIT));
    auto pending = loop_->scope().spawn(
        [](auto r) -> Task<void> { co_await r->body(); }(find("/img/late.png?again")));
    co_await page_->close();
    EXPECT_TRUE(co_await pending.wait_for(HANG_LIMIT));
    // It failed, and says why: not merely ended.
    EXPECT_TRUE(pending.error() && !is_cancellation(pending.error()));
    const std::string failure = pending.error() ? failure_text(pending.error()) : "";
    EXPECT_NE(failure.find("reading the body of"), std::string::npos) << failure;
    EXPECT_NE(failure.find("the tab"), std::string::npos) << failure;
  }());
  ASSERT_TRUE(responses.back()->url().ends_with("late.png?again"));
}

TEST_F(BrowserTest, WaitsForVisibleElementsAndTimesOut) {
  struct Case {
    Selector selector;
    bool found;
  };
  const std::vector<Case> cases = {
      {Selector::css("#prompt"), true},
      {Selector::button_with_text("发送"), true},
      {Selector::button_with_text("发"), true},
      {Selector::css("#added-later"), true},
      {Selector::css("#missing"), false},
      {Selector::button_with_text("不存在"), false},
      {Selector::css("#invisible"), false},
      {Selector::css("#no-box"), false},
      // Components: open roots are searched however deep, closed ones never, and a CSS
      // selector does not match across a root's boundary.
      {Selector::css("#inner"), true},
      {Selector::button_with_text("深处"), true},
      {Selector::css("#hidden-deep"), false},
      {Selector::css("#sealed"), false},
      {Selector::button_with_text("封闭"), false},
      {Selector::css("outer-part input"), false},
  };
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/"), SHORT_WAIT);
    co_await page_->evaluate(R"((_) => {
      document.body.insertAdjacentHTML('beforeend',
          '<p id="invisible" style="visibility:hidden">x</p><p id="no-box"></p>');
      setTimeout(() => document.body.insertAdjacentHTML('beforeend',
          '<p id="added-later">later</p>'), 200);
    })");
    co_await page_->evaluate(ADD_SHADOW_PARTS_SCRIPT);
    for (const auto& c : cases) {
      Outcome wait = co_await outcome_of([](Page& page, Selector s, Millis timeout) -> Task<void> {
        co_await page.wait_for_selector(s, timeout);
      }(*page_, c.selector, c.found ? SHORT_WAIT : EXPIRING_WAIT));
      EXPECT_EQ(wait.failed, !c.found) << c.selector.describe() << ": " << wait.message;
      EXPECT_EQ(wait.timed_out, !c.found) << wait.message;
    }
    // A malformed selector fails at once rather than timing out.
    Outcome bad = co_await outcome_of([](Page& page) -> Task<void> {
      co_await page.wait_for_selector(Selector::css("##"), SHORT_WAIT);
    }(*page_));
    EXPECT_TRUE(bad.failed && bad.kind == browser::ErrorKind::kSelector) << bad.message;
  }());
}

// The first visible match is the document's own, then those inside its components in
// document order, a component's own before those of the components nested in it.
TEST_F(BrowserTest, TheDocumentsOwnMatchComesFirstThenTheComponentsInOrder) {
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    co_await page_->evaluate(ADD_SHADOW_PARTS_SCRIPT);
    for (const char* expected : {"doc", "outer", "inner", "second"}) {
      auto pick = co_await page_->wait_for_selector(Selector::css(".pick"), SHORT_WAIT);
      co_await pick->fill("picked");
      // The input filled, then emptied and hidden: the next wait finds the next in order.
      auto filled = co_await page_->evaluate(R"(() => window.picks.filter((p) => p.value)
          .map((p) => { p.value = ''; p.style.visibility = 'hidden'; return p.id; }))");
      EXPECT_EQ(filled, json::array{expected});
    }
  }());
}

// With the input bar in the document, and inside a component's open shadow root, where
// the page's own handlers are attached too.
TEST_F(BrowserTest, ClickAndEnterSubmitLikeAUser) {
  for (const bool shadow_input : {false, true}) {
    SCOPED_TRACE(shadow_input ? "input bar in a shadow root" : "input bar in the document");
    ChatServer server(json::object{{"shadow_input", shadow_input}});
    run([&]() -> Task<void> {
      co_await page_->goto_url(server.url("/"), SHORT_WAIT);
      auto input = co_await page_->wait_for_selector(Selector::css("#prompt"), SHORT_WAIT);
      co_await input->type("by click", Millis(5));
      auto send = co_await page_->wait_for_selector(Selector::button_with_text("发送"), SHORT_WAIT);
      co_await send->click();
      co_await input->type("by enter", Millis(5));
      co_await page_->keyboard_press("Enter");
    }());
    EXPECT_TRUE(server.wait_for(
        [](const ChatServer::Records& all) {
          ChatServer::Records records;
          std::copy_if(all.begin(), all.end(), std::back_inserter(records),
                       [](const auto& r) { return r.at("event") == "submit"; });
          return records.size() == 2 && records[0].at("prompt") == "by click" &&
                 records[0].at("via") == "button" && records[1].at("prompt") == "by enter" &&
                 records[1].at("via") == "enter";
        },
        SHORT_WAIT))
        << json::serialize(json::value_from(server.records()));
  }
}

// In the document, and inside a component's open shadow root, whose hit test sees the
// cover beside the button there.
TEST_F(BrowserTest, ClickFailsOnACoveredButton) {
  for (const bool shadow_input : {false, true}) {
    SCOPED_TRACE(shadow_input ? "input bar in a shadow root" : "input bar in the document");
    ChatServer covered(json::object{{"button", "broken_first"}, {"shadow_input", shadow_input}});
    run([&]() -> Task<void> {
      co_await page_->goto_url(covered.url("/"), SHORT_WAIT);
      auto send = co_await page_->wait_for_selector(Selector::button_with_text("发送"), SHORT_WAIT);
      Outcome click =
          co_await outcome_of([](auto element) -> Task<void> { co_await element->click(); }(send));
      EXPECT_NE(click.message.find("covered by div#cover"), std::string::npos) << click.message;
    }());
    EXPECT_TRUE(covered.records("click").empty());
  }
}

// A click at a point reaches the element there as a user's does, and the tab that its
// handler opens is closed by the tab that opened it, once.
TEST_F(BrowserTest, AClickAtAPointLandsThereAndTheTabsItOpensAreClosed) {
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    const json::value centre = co_await page_->evaluate(R"(() => {
      document.body.insertAdjacentHTML('beforeend',
          '<button id="opens" style="position:absolute;left:40px;top:60px;width:80px;height:30px">');
      document.getElementById('opens').addEventListener('click', () => {
        window.clicks = (window.clicks || 0) + 1;
        window.open('/blank?opened');
      });
      return [80, 75];
    })");
    co_await page_->click_at(centre.at(0).to_number<double>(), centre.at(1).to_number<double>());
    EXPECT_EQ(co_await page_->evaluate("() => window.clicks"), json::value(1));
    int closed = 0;
    for (const double give_up = monotonic_seconds() + SHORT_WAIT.count() / 1000.0;
         closed == 0 && monotonic_seconds() < give_up;) {
      closed += co_await page_->close_opened_tabs();
      if (closed == 0) co_await page_->wait_for_timeout(EXPIRING_WAIT);
    }
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(co_await page_->close_opened_tabs(), 0);
  }());
}

TEST_F(BrowserTest, TypedTextArrivesExactly) {
  const std::string text = "你好，世界！Hello \"quoted\" \\ 😀👍🏽 end";
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    co_await page_->evaluate(R"(() => document.body.insertAdjacentHTML('beforeend',
        '<textarea id="area"></textarea><div id="editable" contenteditable="true"></div>'))");
    for (const std::string selector : {"#area", "#editable"}) {
      auto element = co_await page_->wait_for_selector(Selector::css(selector), SHORT_WAIT);
      co_await element->type(text, Millis(2));
      EXPECT_EQ(co_await text_of(*page_, selector), text) << selector;
      co_await page_->keyboard_type(" 再见", Millis(2));  // into what has the focus
      EXPECT_EQ(co_await text_of(*page_, selector), text + " 再见") << selector;
      co_await element->fill("");
      EXPECT_EQ(co_await text_of(*page_, selector), "") << selector;
    }
  }());
}

TEST_F(BrowserTest, ScriptsGetTheirArgumentAsData) {
  const std::string tricky = "quote ' double \" backslash \\ </script> ${x} \n 中文";
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    EXPECT_EQ(co_await page_->evaluate("(s) => s", json::value(tricky)), json::value(tricky));
    EXPECT_EQ(co_await page_->evaluate("async (o) => o.n * 2 + o.list.length",
                                       json::parse(R"({"n": 20, "list": [1, 2]})")),
              json::value(42));
    EXPECT_EQ(co_await page_->evaluate("() => undefined"), json::value(nullptr));
    Outcome thrown = co_await outcome_of([](Page& page) -> Task<void> {
      co_await page.evaluate("() => { throw new Error('boom in page'); }");
    }(*page_));
    EXPECT_NE(thrown.message.find("boom in page"), std::string::npos) << thrown.message;
  }());
}

std::string describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

Task<void> wait_for_element(std::shared_ptr<Page> page, std::string css, Millis timeout) {
  co_await page->wait_for_selector(Selector::css(css), timeout);
}

TEST_F(BrowserTest, WaitsEndOnTimeOnCloseAndOnCancellation) {
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    const double start = monotonic_seconds();
    co_await page_->wait_for_timeout(Millis(200));
    EXPECT_GE(monotonic_seconds() - start, 0.19);

    // A cancelled call ends at its suspension point, before the tab answers a later call,
    // and by the cancellation: its own limit lies beyond the hang limit. The tab stays usable.
    auto cancelled = loop_->scope().spawn(wait_for_element(page_, "#never", HANG_LIMIT * 2));
    co_await page_->evaluate("() => 0");  // the waiter is polling by now
    EXPECT_FALSE(cancelled.done());
    cancelled.cancel();
    EXPECT_EQ(co_await page_->evaluate("() => 1 + 1"), json::value(2));
    EXPECT_TRUE(cancelled.done());
    EXPECT_TRUE(co_await cancelled.wait_for(HANG_LIMIT));
    EXPECT_TRUE(is_cancellation(cancelled.error())) << describe(cancelled.error());

    // Closing the tab ends a pending wait at once, and a later one fails at once.
    auto pending = loop_->scope().spawn(page_->wait_for_timeout(Millis(10'000)));
    co_await page_->close();
    EXPECT_TRUE(co_await pending.wait_for(HANG_LIMIT));
    EXPECT_TRUE(pending.error() && !is_cancellation(pending.error()));
    EXPECT_TRUE(page_->is_closed());
    Outcome later = co_await outcome_of(page_->wait_for_timeout(Millis(10'000)));
    EXPECT_TRUE(later.failed && later.kind == browser::ErrorKind::kClosed) << later.message;
  }());
}

// Pictures below the fold load lazily once the page scrolls to them; that must happen
// in tabs that are not in front as well.
// Every kind of dialog is accepted at once (a prompt with its default text) and reported
// with its type and message; the page goes on as if a user had clicked OK.
TEST_F(BrowserTest, DialogsAreAcceptedAndReported) {
  std::vector<std::pair<std::string, std::string>> dialogs;
  page_->on_dialog([&](const std::string& type, const std::string& message) {
    dialogs.emplace_back(type, message);
  });
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/blank"), SHORT_WAIT);
    // The dialogs open from a timer: a script waiting on its own dialog would hold the call.
    co_await page_->evaluate(R"(() => { setTimeout(() => {
      alert('one');
      window.answers = [confirm('two'), prompt('three', '默认')];
    }, 0); })");
    json::value answers;
    for (int tries = 0; tries < 100 && answers.is_null(); ++tries) {
      answers = co_await page_->evaluate("() => window.answers || null");
      co_await page_->wait_for_timeout(Millis(20));
    }
    EXPECT_EQ(answers, json::parse(R"([true, "默认"])"));
  }());
  EXPECT_EQ(dialogs, (std::vector<std::pair<std::string, std::string>>{
                         {"alert", "one"}, {"confirm", "two"}, {"prompt", "three"}}));
}

// A page whose script never yields cannot hold a caller past its time limit: an element
// wait gives up at its deadline although its query is still unanswered, a probe reports
// the tab as not responding, and a cancelled call ends at once.
TEST_F(BrowserTest, ABusyPageHoldsNoCallPastItsLimit) {
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/"), SHORT_WAIT);
    EXPECT_TRUE(co_await page_->responds_within(SHORT_WAIT));
    co_await page_->evaluate(
        "() => { setTimeout(() => { const end = Date.now() + 60000;"
        " while (Date.now() < end) {} }, 0); }");
    const double t0 = monotonic_seconds();
    Outcome wait = co_await outcome_of([](std::shared_ptr<Page> page) -> Task<void> {
      co_await page->wait_for_selector(Selector::css("#prompt"), EXPIRING_WAIT);
    }(page_));
    EXPECT_TRUE(wait.timed_out) << wait.message;
    EXPECT_FALSE(co_await page_->responds_within(EXPIRING_WAIT));
    Outcome script = co_await outcome_of([](std::shared_ptr<Page> page) -> Task<void> {
      co_await page->evaluate("() => 1", nullptr, EXPIRING_WAIT);
    }(page_));
    EXPECT_TRUE(script.timed_out) << script.message;
    auto pending = loop_->scope().spawn([](std::shared_ptr<Page> page) -> Task<void> {
      co_await page->evaluate("() => 1");
    }(page_));
    pending.cancel();
    EXPECT_TRUE(co_await pending.wait_for(HANG_LIMIT));
    EXPECT_TRUE(is_cancellation(pending.error()));
    EXPECT_LT(monotonic_seconds() - t0, HANG_LIMIT.count() / 1000.0);
    co_await page_->close();
  }());
}

// A renderer that dies takes its tab's commands with it: a call held by a busy tab fails
// as soon as the tab crashes, instead of waiting out its time limit, and says it crashed
// through every layer that adds what it was doing.
TEST_F(BrowserTest, ACrashedTabFailsTheCallsItHolds) {
  run([&]() -> Task<void> {
    co_await page_->goto_url(server_->url("/"), SHORT_WAIT);
    co_await page_->evaluate(
        "() => { setTimeout(() => { const end = Date.now() + 60000;"
        " while (Date.now() < end) {} }, 0); }");
    auto pending = loop_->scope().spawn([](std::shared_ptr<Page> page) -> Task<void> {
      co_await page->evaluate("() => 1");
    }(page_));
    EXPECT_FALSE(co_await pending.wait_for(EXPIRING_WAIT));  // held by the busy script
    EXPECT_GT(marlowen::testing::signal_renderers(SIGKILL), 0);
    EXPECT_TRUE(co_await pending.wait_for(HANG_LIMIT));
    const std::string failure = pending.error() ? failure_text(pending.error()) : "";
    EXPECT_NE(failure.find("the tab crashed"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("running a script in the page"), 0u) << failure;
    try {
      std::rethrow_exception(pending.error());
    } catch (const BrowserError& e) {
      EXPECT_EQ(e.kind(), browser::ErrorKind::kCrashed);
    } catch (...) {
      ADD_FAILURE() << "not a driver's failure: " << failure;
    }
  }());
}

TEST_F(BrowserTest, TabsBehindOthersKeepLoadingLazyPictures) {
  constexpr int TABS = 3;
  std::vector<std::shared_ptr<Page>> pages{page_};
  run([&]() -> Task<void> {
    for (int i = 1; i < TABS; ++i) pages.push_back(co_await browser_->new_page());
    // The last tab opened is in front; the others load behind it.
    for (auto& page : pages) co_await page->goto_url(server_->url("/lazy-test?n=3"), SHORT_WAIT);
    for (size_t i = 0; i < pages.size(); ++i) {
      auto loaded = co_await pages[i]->evaluate(R"(async (ms) => {
        const deadline = Date.now() + ms;
        const done = () => [...document.images].every((img) => img.complete && img.naturalWidth > 0);
        while (!done() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
        return {done: done(), visibility: document.visibilityState};
      })",
                                                json::value(SHORT_WAIT.count()));
      EXPECT_EQ(loaded.at("done"), json::value(true))
          << "tab " << i << ": " << json::serialize(loaded);
    }
    for (size_t i = 1; i < pages.size(); ++i) co_await pages[i]->close();
  }());
}

}  // namespace
}  // namespace marlowen::browser
