/*
 * Finds the pictures an answer added to the page, loads them, and prepares and watches the click
 * that opens a small one. Each function runs a script in the page and turns its JSON result into
 * plain values. What a round knows lives in the page, in a record under one symbol on its window,
 * not in this process. mark_pictures_before_answer starts that record and must run before the
 * answer appears; bring_next_picture_into_view and pictures_shown_small then work through the new
 * pictures, and open_picture_click_point, viewer_state and end_viewer_watch follow one click. The
 * caller makes the click itself.
 */
#include "worker/page/picture_elements.h"

#include <boost/json.hpp>
#include <chrono>

namespace marlowen {

namespace json = boost::json;

namespace {

// How often a page script looks again whether a picture has loaded: a picture on the
// loopback loads within a few of these, and looking costs the page next to nothing.
constexpr int LOAD_POLL_MS = 50;

// What every script below starts with: the round's record in the page, and the walk over
// its picture elements. `round.old` holds the elements present before the answer,
// `round.tried` those brought into view, `round.opened` (and `round.openedUrls`) those
// opened, `round.shown` those pictures_shown_small has named (by their index), and
// `round.watch` what a click changed.
constexpr const char* PRELUDE = R"JS(
  const KEY = Symbol.for('marlowen.round-pictures');
  const fresh = () => ({old: new WeakSet(), tried: new WeakSet(), opened: new WeakSet(),
                        openedUrls: new Set(), shown: [], watch: null});
  const round = window[KEY] || (window[KEY] = fresh());
  // Every element in document order, each open shadow root's and same-site frame's
  // after its host. Nesting of roots and frames is shallow, unlike the element tree.
  function* elementsIn(root) {
    const walker = (root.ownerDocument || root).createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    for (let el = walker.nextNode(); el; el = walker.nextNode()) {
      yield el;
      if (el.shadowRoot) yield* elementsIn(el.shadowRoot);
      if (el.tagName === 'IFRAME' || el.tagName === 'FRAME') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) { /* another site's: out of reach */ }
        if (doc) yield* elementsIn(doc);
      }
    }
  }
  const isImg = (el) => el.tagName === 'IMG';
  const absolute = (url, el) => { try { return new URL(url, el.baseURI).href; } catch (e) { return ''; } };
  // The address a lazy loader will give the picture, when it has one.
  const placeholderOf = (el) => {
    for (const name of ['data-src', 'data-original']) {
      const value = el.getAttribute(name);
      if (value) return absolute(value, el);
    }
    return '';
  };
  const imgLoaded = (el) => {
    const later = placeholderOf(el);
    return el.complete && el.naturalWidth > 0 && (!later || later === el.currentSrc || later === el.src);
  };
  const backgroundUrls = (el) => {
    const view = el.ownerDocument.defaultView;
    const image = view ? view.getComputedStyle(el).backgroundImage : 'none';
    if (!image.includes('url(')) return [];
    const urls = [];
    for (const m of image.matchAll(/url\(\s*(['"]?)(.*?)\1\s*\)/g)) {
      const url = absolute(m[2], el);
      if (url && !url.startsWith('data:')) urls.push(url);
    }
    return urls;
  };
  const fetched = (url, el) => el.ownerDocument.defaultView.performance.getEntriesByName(url).length > 0;
  // {el, loaded} for a picture element, null for any other.
  const picture = (el) => {
    if (isImg(el)) return {el, loaded: imgLoaded(el)};
    const urls = backgroundUrls(el);
    return urls.length ? {el, loaded: urls.every((url) => fetched(url, el))} : null;
  };
  const hasBox = (el) => el.getClientRects().length > 0;
  const answerPictures = (wholePage) => {
    const found = [];
    for (const el of elementsIn(document)) {
      if (!wholePage && round.old.has(el)) continue;
      const p = picture(el);
      if (p) found.push(p);
    }
    return found;
  };
)JS";

// Marks every element and not just pictures, so an element that was there before and gets its
// picture later still counts as old. The fresh record also forgets what was tried, opened and
// named, so ids from an earlier round no longer lead anywhere.
constexpr const char* MARK_SCRIPT = R"JS(
  const marked = fresh();
  for (const el of elementsIn(document)) marked.old.add(el);
  window[KEY] = marked;
  return true;
)JS";

// Argument: the longest wait in milliseconds.
constexpr const char* VISIT_SCRIPT = R"JS(
  const pending = answerPictures(false).filter((p) => !p.loaded && !round.tried.has(p.el) && hasBox(p.el));
  if (!pending.length) return null;
  const el = pending[pending.length - 1].el;
  round.tried.add(el);
  el.scrollIntoView({block: 'center', inline: 'nearest', behavior: 'instant'});
  const end = performance.now() + arg.wait;
  const loaded = () => { const p = picture(el); return !p || p.loaded; };
  while (!loaded() && performance.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, arg.poll));
  }
  return loaded();
)JS";

// Argument: {selectors: [{kind, value}], wholePage}. The kinds are SELECTOR_KINDS' script
// names; each has its match here.
constexpr const char* SHOWN_SMALL_SCRIPT = R"JS(
  const matchers = {
    css: (el, value) => { try { return !!el.closest(value); } catch (e) { return false; } },
    button: (el, value) => {
      for (let b = el.closest('button'); b; b = b.parentElement && b.parentElement.closest('button')) {
        if ((b.textContent || '').includes(value)) return true;
      }
      return false;
    },
  };
  const selected = (el) => arg.selectors.some((s) => matchers[s.kind] && matchers[s.kind](el, s.value));
  const found = [];
  for (const {el, loaded} of answerPictures(arg.wholePage)) {
    if (!isImg(el) || !loaded || !hasBox(el) || round.opened.has(el)) continue;
    if (round.openedUrls.has(el.currentSrc)) continue;
    const box = el.getBoundingClientRect();
    const small = box.width + 1 < el.naturalWidth || box.height + 1 < el.naturalHeight;
    if (!small && !selected(el)) continue;
    round.shown.push(el);
    found.push({id: round.shown.length - 1, width: el.naturalWidth, height: el.naturalHeight,
                url: el.currentSrc});
  }
  return found;
)JS";

// Argument: the picture's id.
constexpr const char* CLICK_POINT_SCRIPT = R"JS(
  const el = round.shown[arg];
  if (!el || !el.isConnected) return null;
  round.opened.add(el);
  round.openedUrls.add(el.currentSrc);
  el.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const box = el.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return null;
  let x = box.left + box.width / 2, y = box.top + box.height / 2;
  const hit = el.getRootNode().elementFromPoint(x, y);
  if (hit !== el && !el.contains(hit)) return null;
  // Into the window's own pixels, through the frames around it.
  for (let view = el.ownerDocument.defaultView; view && view !== window && view.frameElement;
       view = view.parent) {
    const frame = view.frameElement.getBoundingClientRect();
    x += frame.left + view.frameElement.clientLeft;
    y += frame.top + view.frameElement.clientTop;
  }
  if (round.watch) round.watch.observer.disconnect();
  const watch = {el, area: el.naturalWidth * el.naturalHeight, changes: 0, added: new Set([el]),
                 last: performance.now()};
  watch.observer = new MutationObserver((records) => {
    watch.last = performance.now();
    for (const r of records) {
      watch.changes++;
      if (r.type === 'attributes' && isImg(r.target)) watch.added.add(r.target);
      for (const node of r.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (isImg(node)) watch.added.add(node);
        for (const img of node.querySelectorAll('img')) watch.added.add(img);
      }
    }
  });
  watch.observer.observe(document, {subtree: true, childList: true, attributes: true,
                                    attributeFilter: ['src', 'srcset', 'style', 'class', 'hidden']});
  round.watch = watch;
  return {x, y, address: location.href};
)JS";

// `added` begins with the clicked picture itself, so a page that swaps in a larger file in the
// same element is seen as well as one that opens a viewer. Larger means more natural pixels, not a
// larger box: after a click on a 512 by 512 picture (262144), one of 2048 by 2048 (4194304) counts
// and another of 512 by 512 does not. Elements no longer in the page are passed over.
constexpr const char* VIEWER_STATE_SCRIPT = R"JS(
  const watch = round.watch;
  if (!watch) return {watched: false, address: location.href};
  let larger = false, loading = false;
  for (const img of watch.added) {
    if (!img.isConnected) continue;
    if (!imgLoaded(img)) loading = true;
    else if (img.naturalWidth * img.naturalHeight > watch.area) larger = true;
  }
  return {watched: true, changed: watch.changes > 0, larger, loading,
          quiet: performance.now() - watch.last, address: location.href};
)JS";

// Without the disconnect the observer would go on counting changes for as long as the document
// lives. With the watch gone, VIEWER_STATE_SCRIPT answers `watched: false`.
constexpr const char* END_WATCH_SCRIPT = R"JS(
  if (round.watch) round.watch.observer.disconnect();
  round.watch = null;
  return true;
)JS";

// The script `body` with the prelude before it, as one function of `arg`.
std::string with_prelude(const char* body) {
  // Prelude and body share one function scope, so a body can use `round` and the helpers, and its
  // `return` is the result of the whole script. The prelude runs anew at each call, yet Symbol.for
  // gives the same symbol each time, so `round` is the record the last call left. The function is
  // async because the visit script awaits.
  return std::string("async (arg) => {") + PRELUDE + body + "}";
}

// `extra` is for scripts that wait on purpose; it is added to the usual limit so that the wait
// does not use it up.
Task<json::value> run(browser::Page& page, const char* body, const json::value& arg = nullptr,
                      Millis extra = Millis(0)) {
  co_return co_await page.evaluate(with_prelude(body), arg, PICTURE_SCRIPT_LIMIT + extra);
}

// Goes through double because a script's number may arrive as an integer or with a fraction, as
// times from performance.now() do; 812.6 becomes 812. A missing or other value gives 0.
int64_t whole(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_number() ? static_cast<int64_t>(value->to_number<double>())
                                                : 0;
}

// A missing key, null or a value of another kind gives an empty text.
std::string text(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Only a JSON `true` counts; a key the script left out reads as false.
bool flag(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

}  // namespace

Task<void> mark_pictures_before_answer(browser::Page& page) {
  co_await run(page, MARK_SCRIPT);
}

// Brings one picture into view per call, the last in the document that is new, not loaded and not
// yet tried. It is noted as tried before the wait, so one that never loads is not picked again and
// repeated calls move on. The result is nothing when no such picture is left, true when it loaded
// (or stopped being a picture), and false when the wait ran out.
Task<std::optional<bool>> bring_next_picture_into_view(browser::Page& page, Millis wait) {
  // Named, not a temporary in the co_await: GCC 12 cannot keep an initializer list there.
  const json::object arg{{"wait", wait.count()}, {"poll", LOAD_POLL_MS}};
  // The wait goes in twice: to the script as its own end, and to `run` as extra time. With a wait
  // of 2000 ms the script looks every 50 ms and still has the full PICTURE_SCRIPT_LIMIT on top to
  // answer.
  const json::value loaded = co_await run(page, VISIT_SCRIPT, arg, wait);
  if (!loaded.is_bool()) co_return std::nullopt;
  co_return loaded.as_bool();
}

// Names loaded, visible img elements that are drawn smaller than their file or that a selector
// picks out whatever their size. One pixel of slack absorbs rounding: a file 1024 wide in a box of
// 1023.4 is not small, in a box of 1022 it is. Pictures already opened, by element or by address,
// are left out. Each call gives new ids, so a picture named twice has two, and both lead to the
// same element.
Task<std::vector<PictureShownSmall>> pictures_shown_small(
    browser::Page& page, const std::vector<browser::Selector>& open_selectors, bool whole_page) {
  json::array selectors;
  for (const browser::Selector& selector : open_selectors) {
    // The script name is the key into the script's `matchers`; a kind without a matcher there
    // picks no picture.
    json::object entry{{"kind", browser::selector_kind_names(selector.kind).script_name},
                       {"value", selector.value}};
    selectors.push_back(std::move(entry));
  }
  const json::object arg{{"selectors", std::move(selectors)}, {"wholePage", whole_page}};
  const json::value found = co_await run(page, SHOWN_SMALL_SCRIPT, arg);
  std::vector<PictureShownSmall> pictures;
  if (const json::array* list = found.if_array()) {
    for (const json::value& item : *list) {
      if (const json::object* entry = item.if_object()) {
        // The id is the picture's index in the page's `round.shown`, which is how
        // open_picture_click_point finds the element again.
        pictures.push_back({whole(*entry, "id"), whole(*entry, "width"), whole(*entry, "height"),
                            text(*entry, "url")});
      }
    }
  }
  co_return pictures;
}

// Call it right before the click: it scrolls the picture to the centre and starts the watch that
// viewer_state reads, replacing an earlier one. Nothing comes back when the id is unknown, the
// element has left the page or has no size, or something else lies over its centre. The picture is
// noted as opened before the size and cover checks, so one that fails them is not offered again
// either.
Task<std::optional<ClickPoint>> open_picture_click_point(browser::Page& page, int64_t id) {
  const json::value point = co_await run(page, CLICK_POINT_SCRIPT, id);
  const json::object* entry = point.if_object();
  if (entry == nullptr) co_return std::nullopt;
  // Kept as double, unlike in `whole`, so the point stays at the exact centre. The script has
  // already added the offsets of the frames around it: a centre at (100, 80) in a frame at (300,
  // 50) with a border of 2 gives (402, 132).
  const auto coordinate = [&](const char* key) {
    const json::value* value = entry->if_contains(key);
    return value != nullptr && value->is_number() ? value->to_number<double>() : 0.0;
  };
  co_return ClickPoint{coordinate("x"), coordinate("y"), text(*entry, "address")};
}

// Looks once and does not wait; `quiet` is the time since the last change, or since the watch
// began when nothing changed, so a caller can tell when the page has settled. Without a watch only
// the address is filled in, and the other values read as false and 0.
Task<ViewerState> viewer_state(browser::Page& page) {
  const json::value state = co_await run(page, VIEWER_STATE_SCRIPT);
  const json::object* entry = state.if_object();
  if (entry == nullptr) co_return ViewerState{};
  // The values go in by position, so their order must follow the members of ViewerState.
  co_return ViewerState{flag(*entry, "watched"),        flag(*entry, "changed"),
                        flag(*entry, "larger"),         flag(*entry, "loading"),
                        Millis(whole(*entry, "quiet")), text(*entry, "address")};
}

// Only a BrowserError is dropped; any other exception still reaches the caller. Calling it without
// a watch does no harm.
Task<void> end_viewer_watch(browser::Page& page) {
  try {
    co_await run(page, END_WATCH_SCRIPT);
  } catch (const browser::BrowserError&) {
    // A page that does not answer keeps a watch that costs it little.
  }
}

// Runs without the prelude, so it neither needs nor creates a round's record. The address is that
// of the outermost document, not of a frame, and is empty when the page returns no text.
Task<std::string> page_address(browser::Page& page) {
  const json::value address =
      co_await page.evaluate("() => location.href", nullptr, PICTURE_SCRIPT_LIMIT);
  co_return address.is_string() ? std::string(address.as_string()) : std::string();
}

}  // namespace marlowen
