// A small Chromium driver speaking the DevTools protocol over --remote-debugging-pipe.
// It knows nothing about any particular web site.
//
// Layering: Connection (NUL-terminated JSON messages on the pipe, command ids, sessions)
// -> Browser (the process and its one persistent context) -> Page (a tab: navigation,
// elements, input, scripts, dialogs; its frames from other sites and its workers as
// child sessions) with one network manager per session (requests, load states, bodies)
// -> Response and Element.
//
// Threading: every object belongs to the thread that runs the event loop it was launched
// on; all calls must be made there. Asynchronous calls may be made by several tasks at
// once on the same page.
//
// Failures: every asynchronous call throws BrowserError, of a kind (ErrorKind) and with a
// message that says what was being done. No call waits for the browser without bound:
// each protocol command gives up after COMMAND_TIMEOUT or its caller's shorter limit. Once the
// browser has gone (it died, the user closed it, or close() ran), every pending and later call
// fails within a second. Cancellation of the calling task ends a pending call with
// operation_aborted.
#pragma once

#include <array>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_loop.h"

namespace marlowen::browser {

// What kind of failure a BrowserError is: callers decide on the kind, never on the text.
enum class ErrorKind {
  kFailed,    // the browser refused or could not do what was asked
  kTimeout,   // no answer, or not the awaited state, within the call's limit
  kScript,    // a script run in the page threw
  kSelector,  // the page refuses a selector (not valid CSS, or a query it breaks): looking
              // again cannot help
  kClosed,    // the tab was closed, or the browser has gone
  kCrashed,   // the tab's renderer crashed
};

class BrowserError : public std::runtime_error {
 public:
  BrowserError(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  explicit BrowserError(const std::string& message) : BrowserError(ErrorKind::kFailed, message) {}

  ErrorKind kind() const { return kind_; }
  // The same failure with what was being done in front of its message, as in
  // "navigating to …: Page.navigate: no answer within 30000 ms"; its kind stays.
  BrowserError while_doing(const std::string& doing) const {
    return BrowserError(kind_, doing + ": " + what());
  }

 private:
  ErrorKind kind_;
};

// A navigation that the browser could not complete for a reason of the network or of the
// address: `net_error()` is the browser's own name for it ("net::ERR_CONNECTION_REFUSED").
// Its kind is kFailed.
class NavigationError : public BrowserError {
 public:
  NavigationError(std::string net_error, const std::string& message)
      : BrowserError(ErrorKind::kFailed, message), net_error_(std::move(net_error)) {}
  const std::string& net_error() const { return net_error_; }

 private:
  std::string net_error_;
};

// Environment variable naming a folder that holds the browser to use in preference to
// the system's (a packaged distribution sets it). The driver reads it at launch.
inline constexpr const char* BROWSERS_PATH_ENV = "MARLOWEN_BROWSERS_PATH";

// Generous enough for a slow first load of a heavy page, short enough to report a dead
// network instead of hanging.
inline constexpr Millis DEFAULT_NAVIGATION_TIMEOUT{30'000};

// The longest any protocol command may wait for its answer unless its caller gives a
// shorter limit. A healthy tab answers within milliseconds and reads a 50 MB body within
// a second or two; one that has not answered in 30 s is hung (a script that never
// yields, a stuck renderer) and its caller is told so instead of waiting for ever.
inline constexpr Millis COMMAND_TIMEOUT{30'000};

// Time Browser.close gets to be answered, and then again for the process to end.
inline constexpr Millis CLOSE_TIMEOUT{5'000};
// Time a browser gets after SIGTERM to write its profile before it is killed.
inline constexpr Millis STOP_GRACE{3'000};
// Chromium's helpers (zygotes, renderers, GPU, network service) notice the browser's end
// through their channels to it and leave within a few hundred milliseconds; those still
// there after this are stuck and get killed.
inline constexpr Millis HELPER_GRACE{1'000};
// How long killed helpers may take to die: the kernel needs milliseconds.
inline constexpr Millis HELPER_KILL_WAIT{1'000};
// The longest Browser::close() followed by Browser::stop() may take, whatever the browser
// does: the close's answer and the process's end, then the stop's grace for the browser
// and for its helpers.
inline constexpr Millis LONGEST_SHUTDOWN =
    2 * CLOSE_TIMEOUT + STOP_GRACE + HELPER_GRACE + HELPER_KILL_WAIT;

// Header names are lower case.
using Headers = std::map<std::string, std::string>;

// One network response of a page. Abstract so that its users can be tested with fakes.
class Response {
 public:
  virtual ~Response() = default;
  virtual const std::string& url() const = 0;
  virtual const Headers& headers() const = 0;
  virtual int status() const = 0;
  // The whole body as bytes. Waits until the response has finished loading. Throws
  // BrowserError for a redirect, a failed load, a response without body, a body the
  // browser no longer holds, or a closed page.
  virtual Task<std::string> body() = 0;
};

// What an element wait looks for.
struct Selector {
  // A new kind takes its entry in SELECTOR_KINDS and its search in the page's script
  // (element.cpp); nothing else names the kinds.
  enum class Kind { kCss, kButtonWithText };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, kCss, kButtonWithText)

  Kind kind = Kind::kCss;
  std::string value;

  static Selector css(std::string css) { return {Kind::kCss, std::move(css)}; }
  // A <button> whose text content contains `text`.
  static Selector button_with_text(std::string text) {
    return {Kind::kButtonWithText, std::move(text)};
  }
  std::string describe() const;
};

// How a kind of selector is named wherever it is written down.
struct SelectorKindNames {
  Selector::Kind kind;
  std::string_view profile_key;   // in a page profile's entries: {"css": "…"}
  std::string_view script_name;   // to the page's search script
  std::string_view described_as;  // in messages, before the selector's value in quotes
};

// Every kind, in the order of Selector::Kind.
inline constexpr auto SELECTOR_KINDS = std::to_array<SelectorKindNames>({
    {Selector::Kind::kCss, "css", "css", "the element"},
    {Selector::Kind::kButtonWithText, "text", "button", "the button with text"},
});
static_assert(SELECTOR_KINDS.size() ==
                  boost::mp11::mp_size<boost::describe::describe_enumerators<Selector::Kind>>(),
              "every selector kind has its names");

// The names of `kind`.
constexpr const SelectorKindNames& selector_kind_names(Selector::Kind kind) {
  return SELECTOR_KINDS.at(static_cast<size_t>(kind));
}
static_assert(
    [] {
      for (size_t i = 0; i < SELECTOR_KINDS.size(); ++i) {
        if (static_cast<size_t>(SELECTOR_KINDS[i].kind) != i) return false;
      }
      return true;
    }(),
    "SELECTOR_KINDS follows the order of Selector::Kind");

class Page;

// An element found by Page::wait_for_selector. Holds a remote object reference; it fails
// like any other call once the page has gone or the element has been removed.
class Element {
 public:
  virtual ~Element() = default;
  // Scrolls the element into view and clicks its centre with a real mouse press and release.
  virtual Task<void> click() = 0;
  // Replaces the element's content (value of an input or text area, text of an editable
  // element) with `text`, as a user's edit would, firing input events.
  virtual Task<void> fill(const std::string& text) = 0;
  // Focuses the element, then types `text` key by key with `delay` between keys.
  virtual Task<void> type(const std::string& text, Millis delay) = 0;
};

// A tab.
class Page {
 public:
  virtual ~Page() = default;

  // Navigates and returns once the document's DOM content has loaded. Throws
  // BrowserError: kTimeout after `timeout`, NavigationError when the browser could not
  // load the address.
  virtual Task<void> goto_url(const std::string& url,
                              Millis timeout = DEFAULT_NAVIGATION_TIMEOUT) = 0;
  // Returns once no network request of the page has been in flight for 500 ms.
  // Throws BrowserError (kTimeout) after `timeout`.
  virtual Task<void> wait_for_network_idle(Millis timeout) = 0;

  // Calls `handler` once for every response the page receives from now on, on the event
  // loop's thread, as soon as the response's headers have arrived: those of the page's
  // own frames, of its frames from other sites (their own processes) and of its workers
  // alike; a body is read from whichever of them received it. The handler must not
  // block; an exception it throws is dropped. One handler per page; a second call
  // replaces the first.
  using ResponseHandler = std::function<void(std::shared_ptr<Response>)>;
  virtual void on_response(ResponseHandler handler) = 0;

  // Waits until an element matching `selector` is visible and returns it. The document is
  // searched, and every open shadow root below it (closed ones are out of reach): the
  // document's own matches first, then those inside its components in document order, a
  // component's own before those of the components nested in it. A CSS selector matches
  // within one root at a time, never across a shadow boundary. Throws BrowserError: kTimeout
  // after `timeout`, which bounds the whole wait, a query in progress included, and
  // kSelector at once when the page refuses the selector.
  virtual Task<std::shared_ptr<Element>> wait_for_selector(const Selector& selector,
                                                           Millis timeout) = 0;

  // Runs `function_source` (a JavaScript function expression such as "(x) => x + 1") in
  // the page with `arg` passed as data, never pasted into the script, and returns its
  // result as JSON (awaiting it if it is a promise). Throws BrowserError when it throws.
  virtual Task<boost::json::value> evaluate(const std::string& function_source,
                                            const boost::json::value& arg = nullptr) = 0;

  // Types `text` into whatever has the focus, key by key with `delay` between keys.
  // Every character arrives, Chinese text and emoji included.
  virtual Task<void> keyboard_type(const std::string& text, Millis delay) = 0;
  // Presses and releases a named key such as "Enter", "Tab" or "a".
  virtual Task<void> keyboard_press(const std::string& key) = 0;

  // Waits `duration` (a negative one counts as 0). Throws BrowserError at once when the
  // page or the browser closes meanwhile, or had closed already.
  virtual Task<void> wait_for_timeout(Millis duration) = 0;

  // Calls `handler` with the type ("alert", "confirm", "prompt" or "beforeunload") and
  // the message of each dialog the page opens. Every dialog is accepted at once (a
  // prompt with its default text), with or without a handler, so that none can block
  // the tab. The handler must not block; an exception it throws is dropped.
  using DialogHandler = std::function<void(const std::string& type, const std::string& message)>;
  virtual void on_dialog(DialogHandler handler) = 0;

  // The tab's visible area as PNG bytes. Throws BrowserError when the tab has closed or
  // does not answer within `timeout`.
  virtual Task<std::string> screenshot_png(Millis timeout) = 0;
  // The tab's document as HTML text, as it stands now (scripts' changes included). Throws
  // BrowserError when the tab has closed or does not answer within `timeout`.
  virtual Task<std::string> document_html(Millis timeout) = 0;

  // True when the tab runs a trivial script within `timeout`; false when it has closed
  // or crashed, or is too busy to answer (hung).
  virtual Task<bool> responds_within(Millis timeout) = 0;

  // Crashes the tab's renderer process, as the kernel's out-of-memory killer may end it;
  // for tests of what follows. The tab then counts as closed (every call fails), though
  // the browser still shows it until close() removes it. Does nothing once closed.
  virtual void test_crash() = 0;

  // Closes the tab (a crashed one too) and returns once the browser has removed it, or
  // after CLOSE_TIMEOUT. Throws BrowserError when the browser refuses to close it.
  virtual Task<void> close() = 0;
  // True once the tab has closed, crashed or gone with its browser.
  virtual bool is_closed() const = 0;
};

struct LaunchOptions {
  // Persistent profile folder; created (readable by its owner only) when missing.
  std::filesystem::path user_data_dir;
  bool headless = false;
  // Added after the driver's own switches.
  std::vector<std::string> extra_args;
  // Empty: look in BROWSERS_PATH_ENV's folder, then for "chromium", "chromium-browser",
  // "google-chrome" on PATH.
  std::filesystem::path executable;
};

// A running Chromium with its persistent context.
class Browser {
 public:
  virtual ~Browser() = default;

  // Starts Chromium and connects to it over the pipe. The connection's reader runs as a
  // task of `scope`. Throws BrowserError when no browser is found (naming what was
  // tried) or when it fails to start (with the tail of its own output).
  static Task<std::shared_ptr<Browser>> launch(TaskScope& scope, LaunchOptions options);

  // Opens a new tab in the persistent context. A tab that fails to start is replaced (as
  // replace_page does) once. Throws BrowserError when the last try fails.
  virtual Task<std::shared_ptr<Page>> new_page() = 0;
  // Opens a new tab in place of `old` (a crashed or hung one): `old` is closed once the
  // new tab exists, since closing a window's last tab would end the browser, and the new
  // one is used only once the browser has removed `old` (or after CLOSE_TIMEOUT), since
  // until then it may be handed `old`'s dying renderer. Fails as new_page does.
  virtual Task<std::shared_ptr<Page>> replace_page(std::shared_ptr<Page> old) = 0;
  // Closes the context: every tab and the window. Throws BrowserError when that fails.
  virtual Task<void> close() = 0;
  // Stops the driver: ends the browser process if it still runs (gracefully, then by
  // force after a grace period) and reaps it. Idempotent; never throws; blocks briefly.
  virtual void stop() = 0;

  virtual bool is_connected() const = 0;
  virtual int pid() const = 0;
};

}  // namespace marlowen::browser
