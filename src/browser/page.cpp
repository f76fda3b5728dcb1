#include "browser/page.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "browser/keys.h"

namespace marlowen::browser {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// A new window is shown within a few frames; one that takes longer (a loaded machine)
// gets its first input a little later than it could, which does no harm.
constexpr Millis FIRST_FRAMES_WAIT{3'000};
// A document normally draws within a frame or two of its content; a page that draws
// nothing at all gets its input after this long.
constexpr Millis FIRST_PAINT_WAIT{2'000};
// A new tab's renderer answers its first commands within milliseconds, on a loaded machine
// within seconds. One that has not answered by then will not (it was handed a renderer
// that died as it started), and its caller had better open another.
constexpr Millis TAB_START_TIMEOUT{15'000};
// A trivial script a tab that is not hung answers at once.
constexpr const char* RESPONSIVENESS_PROBE = "1";
// The document's markup as it stands; an empty text while a document is being replaced.
constexpr const char* DOCUMENT_HTML_EXPRESSION =
    "document.documentElement ? document.documentElement.outerHTML : ''";

// Loaders remembered as having reached DOMContentLoaded; a navigation's own loader is
// always among the newest few, the rest only stops the list from growing.
constexpr size_t LOADERS_KEPT = 16;

}  // namespace

PageImpl::PageImpl(std::shared_ptr<Connection> connection, std::string target_id,
                   std::string session_id)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      network_(std::make_shared<NetworkManager>(connection_, session_id_)),
      children_(connection_, *network_),
      keyboard_(send_command(),
                [this](Millis duration) -> Task<void> { co_await wait_for_timeout(duration); }),
      mouse_(send_command()) {}

SendCommand PageImpl::send_command() {
  return [this](std::string method, json::object params) -> Task<json::object> {
    co_return co_await call(method, std::move(params));
  };
}

PageImpl::~PageImpl() {
  connection_->remove_listener(session_id_);
}

Task<void> PageImpl::start() {
  connection_->add_listener(session_id_, this);
  const std::vector<std::pair<std::string, json::object>> commands = {
      {"Page.enable", {}},
      {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
      // Keeps a tab behind another one acting as if it had the focus: timers, scripts
      // and lazy loading carry on.
      {"Emulation.setFocusEmulationEnabled", {{"enabled", true}}},
      {"Page.setWebLifecycleState", {{"state", "active"}}},
  };
  for (const auto& [method, params] : commands) {
    co_await call_within(TAB_START_TIMEOUT, method, params);
  }
  try {
    co_await network_->enable();
  } catch (const BrowserError&) {
    check_open("Network.enable");  // a closed tab explains the failure better
    throw;
  }
  co_await call("Target.setAutoAttach", auto_attach_params());
  json::object frames{
      {"expression", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"},
      {"awaitPromise", true}};
  try {
    co_await call_within(FIRST_FRAMES_WAIT, "Runtime.evaluate", std::move(frames));
  } catch (const BrowserError& e) {
    if (e.kind() != ErrorKind::kTimeout) throw;
    // Drawing is late; the tab works all the same.
  }
}

void PageImpl::mark_closed(const BrowserError& cause) {
  if (closed_) return;
  closed_ = true;
  close_cause_ = cause;
  connection_->remove_listener(session_id_);
  // Commands in flight get no reply from a tab that has crashed or gone.
  connection_->fail_session(session_id_, cause);
  children_.close(cause);
  network_->close(cause);
  changed_.notify();
}

void PageImpl::mark_removed(const BrowserError& cause) {
  removed_ = true;
  mark_closed(cause);
  changed_.notify();
}

void PageImpl::check_open(const std::string& doing) const {
  if (closed_) throw close_cause_->while_doing(doing);
}

Task<json::object> PageImpl::call(const std::string& method, json::object params) {
  co_return co_await call_within(COMMAND_TIMEOUT, method, std::move(params));
}

Task<json::object> PageImpl::call_within(Millis timeout, const std::string& method,
                                         json::object params) {
  check_open(method);
  try {
    co_return co_await connection_->call_within(timeout, method, std::move(params), session_id_);
  } catch (const BrowserError&) {
    check_open(method);  // a closed tab explains the failure better than the protocol
    throw;
  }
}

Task<void> PageImpl::wait_until_painted() {
  const auto deadline = Clock::now() + FIRST_PAINT_WAIT;
  while (!painted_ && !closed_ && time_left(deadline) > Millis(0)) {
    co_await changed_.wait_until(deadline);
  }
}

Task<json::object> PageImpl::call_function_on(const std::string& object_id,
                                              const std::string& function_source, json::array args,
                                              bool return_by_value, Millis limit) {
  json::object params{{"functionDeclaration", function_source},
                      {"objectId", object_id},
                      {"arguments", std::move(args)},
                      {"returnByValue", return_by_value},
                      {"awaitPromise", true},
                      {"userGesture", true}};
  auto reply = co_await call_within(limit, "Runtime.callFunctionOn", std::move(params));
  if (const auto* details = reply.if_contains("exceptionDetails")) {
    const auto& d = details->as_object();
    std::string text = string_field(object_field(d, "exception"), "description");
    if (text.empty()) text = string_field(d, "text");
    throw BrowserError(ErrorKind::kScript, "the script threw: " + text);
  }
  co_return reply;
}

Task<json::object> PageImpl::call_on_global(const std::string& function_source, json::array args,
                                            bool return_by_value, Clock::time_point deadline) {
  json::object params{{"expression", "globalThis"}};
  auto global = co_await call_within(time_left(deadline), "Runtime.evaluate", std::move(params));
  const std::string global_id = string_field(object_field(global, "result"), "objectId");
  RemoteObjectRelease release(*connection_, session_id_, global_id);
  co_return co_await call_function_on(global_id, function_source, std::move(args), return_by_value,
                                      time_left(deadline));
}

Task<void> PageImpl::goto_url(const std::string& url, Millis timeout) {
  const std::string doing = "navigating to " + url;
  check_open(doing);
  auto keep_alive = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  json::object result;
  try {
    json::object params{{"url", url}};
    result = co_await call_within(timeout, "Page.navigate", std::move(params));
  } catch (const BrowserError& e) {
    throw e.while_doing(doing);
  }
  if (auto error = string_field(result, "errorText"); !error.empty()) {
    throw NavigationError(error, doing + ": " + error);
  }
  const std::string loader = string_field(result, "loaderId");
  if (loader.empty()) co_return;  // a same-document navigation: nothing new to load
  while (std::find(dom_content_loaded_.begin(), dom_content_loaded_.end(), loader) ==
         dom_content_loaded_.end()) {
    check_open(doing);
    const Millis left = time_left(deadline);
    if (left <= Millis(0)) {
      throw BrowserError(ErrorKind::kTimeout,
                         doing + ": its content did not load within " + ms_text(timeout));
    }
    co_await changed_.wait_for(left);
  }
}

Task<void> PageImpl::wait_for_network_idle(Millis timeout) {
  auto keep_alive = shared_from_this();
  co_await network_->wait_for_idle(timeout);
}

Task<json::value> PageImpl::evaluate(const std::string& function_source, const json::value& arg) {
  auto keep_alive = shared_from_this();
  json::object reply;
  try {
    json::array args{json::object{{"value", arg}}};
    reply = co_await call_on_global(function_source, std::move(args), true,
                                    Clock::now() + COMMAND_TIMEOUT);
  } catch (const BrowserError& e) {
    throw e.while_doing("running a script in the page");
  }
  const auto& result = object_field(reply, "result");
  const auto* value = result.if_contains("value");
  co_return value ? *value : json::value(nullptr);
}

Task<void> PageImpl::keyboard_press(const std::string& key) {
  auto keep_alive = shared_from_this();
  co_await wait_until_painted();
  try {
    co_await keyboard_.press(key);
  } catch (const BrowserError& e) {
    throw e.while_doing("pressing " + key);
  }
}

Task<void> PageImpl::keyboard_type(const std::string& text, Millis delay) {
  auto keep_alive = shared_from_this();
  co_await wait_until_painted();
  try {
    co_await keyboard_.type(text, delay);
  } catch (const BrowserError& e) {
    throw e.while_doing("typing text");
  }
}

Task<void> PageImpl::wait_for_timeout(Millis duration) {
  const std::string doing = "waiting " + ms_text(duration) + " in the tab";
  auto keep_alive = shared_from_this();
  const auto deadline = Clock::now() + duration;
  check_open(doing);
  for (Millis left = time_left(deadline); left > Millis(0); left = time_left(deadline)) {
    co_await changed_.wait_for(left);
    check_open(doing);
  }
}

void PageImpl::on_response(ResponseHandler handler) {
  network_->on_response(handler);
  children_.on_response(std::move(handler));
}

Task<bool> PageImpl::responds_within(Millis timeout) {
  if (closed_) co_return false;
  auto keep_alive = shared_from_this();
  try {
    json::object params{{"expression", RESPONSIVENESS_PROBE}};
    co_await call_within(timeout, "Runtime.evaluate", std::move(params));
  } catch (const BrowserError&) {
    co_return false;
  }
  co_return true;
}

Task<std::string> PageImpl::screenshot_png(Millis timeout) {
  auto keep_alive = shared_from_this();
  json::object params{{"format", "png"}};
  const auto reply = co_await call_within(timeout, "Page.captureScreenshot", std::move(params));
  auto png = base64_decode(string_field(reply, "data"));
  if (!png) throw BrowserError("Page.captureScreenshot: the browser sent no picture");
  co_return std::move(*png);
}

Task<std::string> PageImpl::document_html(Millis timeout) {
  auto keep_alive = shared_from_this();
  json::object params{{"expression", DOCUMENT_HTML_EXPRESSION}, {"returnByValue", true}};
  const auto reply = co_await call_within(timeout, "Runtime.evaluate", std::move(params));
  co_return string_field(object_field(reply, "result"), "value");
}

void PageImpl::answer_dialog(const json::object& params) {
  const std::string type = string_field(params, "type");
  json::object answer{{"accept", true}};
  if (type == "prompt") answer["promptText"] = string_field(params, "defaultPrompt");
  connection_->send("Page.handleJavaScriptDialog", std::move(answer), session_id_);
  if (!dialog_handler_) return;
  auto handler = dialog_handler_;  // the handler may replace itself
  try {
    handler(type, string_field(params, "message"));
  } catch (const std::exception&) {
    // A handler's failure is its own; the dialog has been answered all the same.
  }
}

void PageImpl::test_crash() {
  if (!closed_) connection_->send("Page.crash", {}, session_id_);
}

Task<void> PageImpl::close() {
  if (removed_) co_return;
  auto keep_alive = shared_from_this();
  try {
    json::object params{{"targetId", target_id_}};
    co_await connection_->call_within(CLOSE_TIMEOUT, "Target.closeTarget", std::move(params));
  } catch (const BrowserError& e) {
    if (!removed_ && connection_->is_open()) {
      throw e.while_doing("closing the tab");
    }
  }
  mark_closed(BrowserError(ErrorKind::kClosed, "the tab was closed"));
  // The browser tells of the removal after its answer. Until then the tab's renderer may
  // still be ending, and a tab opened meanwhile could be handed to it.
  const auto deadline = Clock::now() + CLOSE_TIMEOUT;
  while (!removed_ && connection_->is_open() && time_left(deadline) > Millis(0)) {
    co_await changed_.wait_until(deadline);
  }
}

// --- Events ---

void PageImpl::on_event(const std::string& method, const json::object& params) {
  if (method == "Page.lifecycleEvent") {
    const std::string name = string_field(params, "name");
    if (name == "DOMContentLoaded") remember_dom_content_loaded(string_field(params, "loaderId"));
    // A page target's id is its main frame's id.
    if (string_field(params, "frameId") == target_id_) {
      if (name == "init") painted_ = false;
      if (name == "firstPaint" || name == "firstContentfulPaint") painted_ = true;
    }
    changed_.notify();
  } else if (method == "Page.frameNavigated") {
    const auto& frame = object_field(params, "frame");
    network_->frame_navigated(string_field(frame, "id"), string_field(frame, "loaderId"));
    changed_.notify();
  } else if (method == "Page.javascriptDialogOpening") {
    answer_dialog(params);
  } else if (method == "Target.attachedToTarget") {
    children_.attach(params);
  } else if (method == "Target.detachedFromTarget") {
    children_.detach(string_field(params, "sessionId"));
  } else if (method == "Inspector.detached") {
    mark_closed(BrowserError(ErrorKind::kClosed, "the tab has closed"));
  } else if (method == "Inspector.targetCrashed") {
    mark_closed(BrowserError(ErrorKind::kCrashed, "the tab crashed"));
  } else {
    network_->handle_event(method, params);  // the network events; others are not ours
  }
}

void PageImpl::on_disconnected() {
  mark_closed(browser_gone(*connection_));
}

void PageImpl::remember_dom_content_loaded(const std::string& loader_id) {
  dom_content_loaded_.push_back(loader_id);
  if (dom_content_loaded_.size() > LOADERS_KEPT) dom_content_loaded_.pop_front();
}

}  // namespace marlowen::browser
