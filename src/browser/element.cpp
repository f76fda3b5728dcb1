// The driver's element handles: remote object references to a tab's elements, how a tab
// finds a visible one (PageImpl::wait_for_selector), and what clicking, filling and typing
// into one does. Users see them through browser.h's Element; an element handle shares
// its tab, and releases its remote object when it dies.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "browser/page.h"

namespace marlowen::browser {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// How often an element wait looks again: quick to notice a new element, cheap for the page.
constexpr Millis SELECTOR_POLL_INTERVAL{100};

constexpr const char* CLICK_POINT_SCRIPT = R"JS(function() {
  if (!this.isConnected) throw new Error('the element is no longer in the page');
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const r = this.getBoundingClientRect();
  if (!(r.width > 0 && r.height > 0)) return {error: 'the element has no box'};
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  // Hit-tested in the element's own tree: the document would answer with the host of
  // the shadow root the element lives in.
  const hit = this.getRootNode().elementFromPoint(x, y);
  if (hit !== this && !this.contains(hit)) {
    const name = hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') : 'nothing';
    return {error: 'its centre (' + x + ', ' + y + ') is covered by ' + name};
  }
  return {x, y};
})JS";

constexpr const char* FILL_SCRIPT = R"JS(function(text) {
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
constexpr const char* FOCUS_END_SCRIPT = R"JS(function() {
  this.focus();
  if (this instanceof HTMLInputElement || this instanceof HTMLTextAreaElement) {
    try { this.setSelectionRange(this.value.length, this.value.length); } catch (e) {}
  } else if (this.isContentEditable) {
    const selection = window.getSelection();
    selection.selectAllChildren(this);
    selection.collapseToEnd();
  }
})JS";

// The first visible match in the document, else in the open shadow roots below it, which
// a user sees as part of the page (closed roots stay closed, as they are to the page's own
// scripts). A root's own matches come before those of the roots nested in it, and roots
// are taken in document order. Roots wait on a stack, not in recursion, so no nesting
// depth can overflow it; a root's components are walked only when the root itself has no
// visible match, so a match in the document costs no more than it did before.
constexpr const char* FIND_VISIBLE_SCRIPT = R"JS(function(kind, value) {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  // One search for each entry of SELECTOR_KINDS, under its script name.
  const searches = {
    css: (root) => root.querySelectorAll(value),
    button: (root) => Array.from(root.querySelectorAll('button'))
        .filter((b) => (b.textContent || '').includes(value)),
  };
  const candidates = searches[kind];
  if (!candidates) throw new Error('no search for selectors of kind ' + kind);
  // The open roots of the elements of `root`'s own tree, in document order. This walk
  // repeats every poll while nothing matches: a tree walker without a filter is the
  // cheapest way through every element of a large page.
  const openRootsIn = (root) => {
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    for (let el = walker.nextNode(); el; el = walker.nextNode()) {
      if (el.shadowRoot) found.push(el.shadowRoot);
    }
    return found;
  };
  const roots = [document];
  while (roots.length) {
    const root = roots.pop();
    for (const el of candidates(root)) if (visible(el)) return el;
    const open = openRootsIn(root);
    for (let i = open.length - 1; i >= 0; --i) roots.push(open[i]);  // the first on top
  }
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
    auto point = co_await call(doing, CLICK_POINT_SCRIPT, {});
    const auto& value = object_field(object_field(point, "result"), "value");
    if (auto error = string_field(value, "error"); !error.empty()) {
      throw BrowserError(doing + ": " + error);
    }
    co_await page_->wait_until_painted();
    const double x = value.at("x").to_number<double>();
    const double y = value.at("y").to_number<double>();
    try {
      co_await page_->mouse().click(x, y);
    } catch (const BrowserError& e) {
      throw e.while_doing(doing);
    }
  }

  Task<void> fill(const std::string& text) override {
    json::array args{json::object{{"value", text}}};
    co_await call("filling " + description_, FILL_SCRIPT, std::move(args));
  }

  Task<void> type(const std::string& text, Millis delay) override {
    co_await call("focusing " + description_, FOCUS_END_SCRIPT, {});
    co_await page_->keyboard_type(text, delay);
  }

 private:
  Task<json::object> call(const std::string& doing, const char* script, json::array args) {
    try {
      co_return co_await page_->call_function_on(object_id_, script, std::move(args), true);
    } catch (const BrowserError& e) {
      throw e.while_doing(doing);
    }
  }

  std::shared_ptr<PageImpl> page_;
  RemoteObjectRelease release_;
  std::string object_id_;
  std::string description_;
};

// The first visible element of `page` matching `selector`, or null; gives up at `deadline`.
Task<std::shared_ptr<Element>> find_visible(const std::shared_ptr<PageImpl>& page,
                                            const Selector& selector, Clock::time_point deadline) {
  json::array args{json::object{{"value", selector_kind_names(selector.kind).script_name}},
                   json::object{{"value", selector.value}}};
  auto reply = co_await page->call_on_global(FIND_VISIBLE_SCRIPT, std::move(args), false, deadline);
  const std::string object_id = string_field(object_field(reply, "result"), "objectId");
  if (object_id.empty()) co_return nullptr;
  co_return std::make_shared<ElementImpl>(page, object_id, selector.describe());
}

}  // namespace

std::string Selector::describe() const {
  return std::string(selector_kind_names(kind).described_as) + " \"" + value + "\"";
}

Task<std::shared_ptr<Element>> PageImpl::wait_for_selector(const Selector& selector,
                                                           Millis timeout) {
  const std::shared_ptr<PageImpl> page = shared_from_this();
  const std::string doing = "waiting for " + selector.describe();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    page->check_open(doing);
    try {
      if (auto element = co_await find_visible(page, selector, deadline)) co_return element;
    } catch (const BrowserError& e) {
      // A selector the page refuses stays refused.
      if (e.kind() == ErrorKind::kScript)
        throw BrowserError(ErrorKind::kSelector, e.while_doing(doing).what());
      // The document is being replaced, or the tab is too busy to answer before the
      // deadline: look again while time is left.
      page->check_open(doing);
    }
    const Millis left = time_left(deadline);
    if (left <= Millis(0)) {
      throw BrowserError(ErrorKind::kTimeout, doing + ": not visible within " + ms_text(timeout));
    }
    co_await page->wait_for_timeout(std::min(left, SELECTOR_POLL_INTERVAL));
  }
}

}  // namespace marlowen::browser
