#include "browser/page.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "browser/keys.h"
#include "common/text.h"

namespace marlowen::browser {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// How often an element wait looks again: quick to notice a new element, cheap for the page.
constexpr Millis kSelectorPollInterval{100};
// A new window is shown within a few frames; one that takes longer (a loaded machine)
// gets its first input a little later than it could, which does no harm.
constexpr Millis kFirstFramesWait{3'000};
// A document normally draws within a frame or two of its content; a page that draws
// nothing at all gets its input after this long.
constexpr Millis kFirstPaintWait{2'000};
// A new tab's renderer answers its first commands within milliseconds, on a loaded machine
// within seconds. One that has not answered by then will not (it was handed a renderer
// that died as it started), and its caller had better open another.
constexpr Millis kTabStartTimeout{15'000};
// A trivial script a tab that is not hung answers at once.
constexpr const char* kResponsivenessProbe = "1";

// Auto-attachment of a tab's (and a child's) frames from other sites and workers: each
// child waits until it has been set up, so that none of its requests is missed.
json::object auto_attach_params() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

// Loaders remembered as having reached DOMContentLoaded; a navigation's own loader is
// always among the newest few, the rest only stops the list from growing.
constexpr size_t kLoadersKept = 16;

// A script that ran in the page threw.
class ScriptError : public BrowserError {
 public:
  using BrowserError::BrowserError;
};

// Releases a remote object reference when the caller's scope ends, however it ends.
class RemoteObjectRelease {
 public:
  RemoteObjectRelease(Connection& connection, std::string session, std::string object_id)
      : connection_(connection), session_(std::move(session)), object_id_(std::move(object_id)) {}
  ~RemoteObjectRelease() {
    if (!object_id_.empty()) {
      connection_.send("Runtime.releaseObject", {{"objectId", object_id_}}, session_);
    }
  }

 private:
  Connection& connection_;
  std::string session_;
  std::string object_id_;
};

constexpr const char* kClickPointScript = R"JS(function() {
  if (!this.isConnected) throw new Error('the element is no longer in the page');
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const r = this.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return {error: 'the element has no box'};
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (hit !== this && !this.contains(hit)) {
    const name = hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') : 'nothing';
    return {error: 'its centre (' + x + ', ' + y + ') is covered by ' + name};
  }
  return {x, y};
})JS";

constexpr const char* kFillScript = R"JS(function(text) {
  this.focus();
  if (this instanceof HTMLInputElement || this instanceof HTMLTextAreaElement) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(this), 'value').set;
    setter.call(this, text);
  } else if (this.isContentEditable) {
    this.textContent = text;
  } else {
    throw new Error('the element is not editable');
  }
  this.dispatchEvent(new InputEvent('input', {bubbles: true,
      inputType: text ? 'insertText' : 'deleteContentBackward', data: text || null}));
  this.dispatchEvent(new Event('change', {bubbles: true}));
})JS";

// Focuses the element with the caret at the end of its content, where typing appends.
constexpr const char* kFocusEndScript = R"JS(function() {
  this.focus();
  if (this instanceof HTMLInputElement || this instanceof HTMLTextAreaElement) {
    try { this.setSelectionRange(this.value.length, this.value.length); } catch (e) {}
  } else if (this.isContentEditable) {
    const selection = window.getSelection();
    selection.selectAllChildren(this);
    selection.collapseToEnd();
  }
})JS";

constexpr const char* kFindVisibleScript = R"JS(function(kind, value) {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const candidates = kind === 'css'
      ? document.querySelectorAll(value)
      : Array.from(document.querySelectorAll('button'))
            .filter((b) => (b.textContent || '').includes(value));
  for (const el of candidates) if (visible(el)) return el;
  return null;
})JS";

class ElementImpl : public Element {
 public:
  ElementImpl(std::shared_ptr<PageImpl> page, std::string object_id, std::string description)
      : page_(std::move(page)),
        release_(page_->connection(), page_->session_id(), object_id),
        object_id_(std::move(object_id)),
        description_(std::move(description)) {}

  Task<void> click() override {
    const std::string doing = "clicking " + description_;
    auto point = co_await call(doing, kClickPointScript, {});
    const auto& value = object_field(object_field(point, "result"), "value");
    if (auto error = string_field(value, "error"); !error.empty()) {
      throw BrowserError(doing + ": " + error);
    }
    co_await page_->wait_until_painted();
    const double x = value.at("x").to_number<double>();
    const double y = value.at("y").to_number<double>();
    try {
      co_await mouse("mouseMoved", x, y, 0);
      co_await mouse("mousePressed", x, y, 1);
      co_await mouse("mouseReleased", x, y, 0);
    } catch (const BrowserError& e) {
      throw BrowserError(doing + ": " + e.what());
    }
  }

  Task<void> fill(const std::string& text) override {
    json::array args{json::object{{"value", text}}};
    co_await call("filling " + description_, kFillScript, std::move(args));
  }

  Task<void> type(const std::string& text, Millis delay) override {
    co_await call("focusing " + description_, kFocusEndScript, {});
    co_await page_->keyboard_type(text, delay);
  }

 private:
  Task<json::object> call(const std::string& doing, const char* script, json::array args) {
    try {
      co_return co_await page_->call_function_on(object_id_, script, std::move(args), true);
    } catch (const BrowserError& e) {
      throw BrowserError(doing + ": " + e.what());
    }
  }

  Task<void> mouse(const char* type, double x, double y, int buttons) {
    json::object params{{"type", type}, {"x", x}, {"y", y}, {"buttons", buttons}};
    if (std::string_view(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    co_await page_->connection().call("Input.dispatchMouseEvent", std::move(params),
                                      page_->session_id());
  }

  std::shared_ptr<PageImpl> page_;
  RemoteObjectRelease release_;
  std::string object_id_;
  std::string description_;
};

}  // namespace

std::string Selector::describe() const {
  return kind == Kind::kCss ? "the element \"" + value + "\""
                            : "the button with text \"" + value + "\"";
}

// --- ChildTarget ---

ChildTarget::ChildTarget(PageImpl& tab, std::shared_ptr<Connection> connection,
                         std::string session_id, NetworkManager& tab_network)
    : tab_(tab),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      network_(std::make_shared<NetworkManager>(connection_, session_id_, &tab_network)) {
  connection_->add_listener(session_id_, this);
}

ChildTarget::~ChildTarget() {
  connection_->remove_listener(session_id_);
  network_->close("the frame or worker has gone");
}

void ChildTarget::on_event(const std::string& method, const json::object& params) {
  if (network_->handle_event(method, params)) return;
  if (method == "Target.attachedToTarget") {
    tab_.attach_child(params);
  } else if (method == "Target.detachedFromTarget") {
    tab_.detach_child(string_field(params, "sessionId"));
  }
}

void ChildTarget::on_disconnected() {
  network_->close("the browser has gone (" + connection_->close_reason() + ")");
}

// --- PageImpl ---

PageImpl::PageImpl(std::shared_ptr<Connection> connection, std::string target_id,
                   std::string session_id)
    : connection_(std::move(connection)),
      target_id_(std::move(target_id)),
      session_id_(std::move(session_id)),
      network_(std::make_shared<NetworkManager>(connection_, session_id_)) {}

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
    co_await call_within(kTabStartTimeout, method, params);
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
    co_await call_within(kFirstFramesWait, "Runtime.evaluate", std::move(frames));
  } catch (const TimeoutError&) {
    // Drawing is late; the tab works all the same.
  }
}

void PageImpl::mark_closed(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = reason;
  connection_->remove_listener(session_id_);
  // Commands in flight get no reply from a tab that has crashed or gone.
  connection_->fail_session(session_id_, reason);
  for (const auto& [session, child] : children_) connection_->fail_session(session, reason);
  network_->close(reason);
  children_.clear();
  changed_.notify();
}

void PageImpl::mark_removed(const std::string& reason) {
  removed_ = true;
  mark_closed(reason);
  changed_.notify();
}

void PageImpl::check_open(const std::string& doing) const {
  if (closed_) throw BrowserError(doing + ": " + close_reason_);
}

Task<json::object> PageImpl::call(const std::string& method, json::object params) {
  co_return co_await call_within(kCommandTimeout, method, std::move(params));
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
  const auto deadline = Clock::now() + kFirstPaintWait;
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
    throw ScriptError("the script threw: " + text);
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
  } catch (const TimeoutError& e) {
    throw TimeoutError(doing + ": " + e.what());
  } catch (const BrowserError& e) {
    throw BrowserError(doing + ": " + e.what());
  }
  if (auto error = string_field(result, "errorText"); !error.empty()) {
    throw BrowserError(doing + ": " + error);
  }
  const std::string loader = string_field(result, "loaderId");
  if (loader.empty()) co_return;  // a same-document navigation: nothing new to load
  while (std::find(dom_content_loaded_.begin(), dom_content_loaded_.end(), loader) ==
         dom_content_loaded_.end()) {
    check_open(doing);
    const Millis left = time_left(deadline);
    if (left <= Millis(0)) {
      throw TimeoutError(doing + ": its content did not load within " + ms_text(timeout));
    }
    co_await changed_.wait_for(left);
  }
}

Task<void> PageImpl::wait_for_network_idle(Millis timeout) {
  auto keep_alive = shared_from_this();
  co_await network_->wait_for_idle(timeout);
}

Task<std::shared_ptr<Element>> PageImpl::find_visible(const Selector& selector,
                                                      Clock::time_point deadline) {
  json::array args{
      json::object{{"value", selector.kind == Selector::Kind::kCss ? "css" : "button"}},
      json::object{{"value", selector.value}}};
  auto reply = co_await call_on_global(kFindVisibleScript, std::move(args), false, deadline);
  const std::string object_id = string_field(object_field(reply, "result"), "objectId");
  if (object_id.empty()) co_return nullptr;
  co_return std::make_shared<ElementImpl>(shared_from_this(), object_id, selector.describe());
}

Task<std::shared_ptr<Element>> PageImpl::wait_for_selector(const Selector& selector,
                                                           Millis timeout) {
  const std::string doing = "waiting for " + selector.describe();
  auto keep_alive = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    check_open(doing);
    try {
      if (auto element = co_await find_visible(selector, deadline)) co_return element;
    } catch (const ScriptError& e) {
      throw BrowserError(doing + ": " + e.what());  // a bad selector stays bad
    } catch (const BrowserError& e) {
      // The document is being replaced, or the tab is too busy to answer before the
      // deadline: look again while time is left.
      check_open(doing);
    }
    const Millis left = time_left(deadline);
    if (left <= Millis(0)) {
      throw TimeoutError(doing + ": not visible within " + ms_text(timeout));
    }
    co_await wait_for_timeout(std::min(left, kSelectorPollInterval));
  }
}

Task<json::value> PageImpl::evaluate(const std::string& function_source, const json::value& arg) {
  auto keep_alive = shared_from_this();
  json::object reply;
  try {
    json::array args{json::object{{"value", arg}}};
    reply = co_await call_on_global(function_source, std::move(args), true,
                                    Clock::now() + kCommandTimeout);
  } catch (const BrowserError& e) {
    throw BrowserError(std::string("running a script in the page: ") + e.what());
  }
  const auto& result = object_field(reply, "result");
  const auto* value = result.if_contains("value");
  co_return value ? *value : json::value(nullptr);
}

Task<void> PageImpl::dispatch_key(const std::string& name) {
  auto def = key_definition(name);
  if (!def) throw BrowserError("pressing the key \"" + name + "\": no such key");
  json::object down{{"type", def->text.empty() ? "rawKeyDown" : "keyDown"},
                    {"key", def->key},
                    {"code", def->code},
                    {"windowsVirtualKeyCode", def->virtual_key_code},
                    {"nativeVirtualKeyCode", def->virtual_key_code}};
  if (!def->text.empty()) {
    down["text"] = def->text;
    down["unmodifiedText"] = def->text;
  }
  co_await call("Input.dispatchKeyEvent", std::move(down));
  json::object up{{"type", "keyUp"},
                  {"key", def->key},
                  {"code", def->code},
                  {"windowsVirtualKeyCode", def->virtual_key_code},
                  {"nativeVirtualKeyCode", def->virtual_key_code}};
  co_await call("Input.dispatchKeyEvent", std::move(up));
}

Task<void> PageImpl::keyboard_press(const std::string& key) {
  auto keep_alive = shared_from_this();
  co_await wait_until_painted();
  try {
    co_await dispatch_key(key);
  } catch (const BrowserError& e) {
    throw BrowserError("pressing " + key + ": " + e.what());
  }
}

Task<void> PageImpl::keyboard_type(const std::string& text, Millis delay) {
  auto keep_alive = shared_from_this();
  const auto points = split_code_points(text);
  co_await wait_until_painted();
  try {
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) co_await wait_for_timeout(delay);
      const std::string& point = points[i];
      if (point == "\n") {
        co_await dispatch_key("Enter");
      } else if (point.size() == 1 && key_definition(point)) {
        co_await dispatch_key(point);
      } else {
        // Text a US keyboard cannot type arrives as an input method would commit it.
        json::object params{{"text", point}};
        co_await call("Input.insertText", std::move(params));
      }
    }
  } catch (const BrowserError& e) {
    throw BrowserError("typing text: " + std::string(e.what()));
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
  response_handler_ = std::move(handler);
  network_->on_response(response_handler_);
  for (auto& [session, child] : children_) child->network().on_response(response_handler_);
}

Task<bool> PageImpl::responds_within(Millis timeout) {
  if (closed_) co_return false;
  auto keep_alive = shared_from_this();
  try {
    json::object params{{"expression", kResponsivenessProbe}};
    co_await call_within(timeout, "Runtime.evaluate", std::move(params));
  } catch (const BrowserError&) {
    co_return false;
  }
  co_return true;
}

void PageImpl::attach_child(const json::object& params) {
  const std::string session = string_field(params, "sessionId");
  if (closed_ || session.empty() || children_.count(session)) return;
  auto child = std::make_unique<ChildTarget>(*this, connection_, session, *network_);
  child->network().on_response(response_handler_);
  child->network().request_enable();
  connection_->send("Target.setAutoAttach", auto_attach_params(), session);
  connection_->send("Runtime.runIfWaitingForDebugger", {}, session);
  children_[session] = std::move(child);
}

void PageImpl::detach_child(const std::string& session_id) {
  connection_->fail_session(session_id, "the frame or worker has gone");
  children_.erase(session_id);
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

void PageImpl::crash() {
  if (!closed_) connection_->send("Page.crash", {}, session_id_);
}

Task<void> PageImpl::close() {
  if (removed_) co_return;
  auto keep_alive = shared_from_this();
  try {
    json::object params{{"targetId", target_id_}};
    co_await connection_->call_within(kCloseTimeout, "Target.closeTarget", std::move(params));
  } catch (const BrowserError& e) {
    if (!removed_ && connection_->is_open()) {
      throw BrowserError(std::string("closing the tab: ") + e.what());
    }
  }
  mark_closed("the tab was closed");
  // The browser tells of the removal after its answer. Until then the tab's renderer may
  // still be ending, and a tab opened meanwhile could be handed to it.
  const auto deadline = Clock::now() + kCloseTimeout;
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
  } else if (method == "Page.frameNavigated") {
    const auto& frame = object_field(params, "frame");
    network_->frame_navigated(string_field(frame, "id"), string_field(frame, "loaderId"));
  } else if (network_->handle_event(method, params)) {
    return;
  } else if (method == "Page.javascriptDialogOpening") {
    answer_dialog(params);
    return;
  } else if (method == "Target.attachedToTarget") {
    attach_child(params);
    return;
  } else if (method == "Target.detachedFromTarget") {
    detach_child(string_field(params, "sessionId"));
    return;
  } else if (method == "Inspector.detached") {
    mark_closed("the tab has closed");
    return;
  } else if (method == "Inspector.targetCrashed") {
    mark_closed("the tab crashed");
    return;
  } else {
    return;
  }
  changed_.notify();
}

void PageImpl::on_disconnected() {
  mark_closed("the browser has gone (" + connection_->close_reason() + ")");
}

void PageImpl::remember_dom_content_loaded(const std::string& loader_id) {
  dom_content_loaded_.push_back(loader_id);
  if (dom_content_loaded_.size() > kLoadersKept) dom_content_loaded_.pop_front();
}

}  // namespace marlowen::browser
