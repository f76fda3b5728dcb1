/*
 * Judges from the chat page's own words whether a run can go on. Data flows one way:
 * watch_page_answer leaves a collector in the page's window before a prompt is submitted,
 * page_texts later brings back the address, the covers and the collected answer, and
 * read_page_texts matches those texts against the rules without touching the page. The only state
 * between calls is that collector, window.__marlowenAnswer, so a page that has loaded a new
 * document since has lost it and gives an empty answer. Every text from the page is UTF-8, which
 * is why excerpts are cut by code point and not by byte.
 */
#include "worker/page/page_signals.h"

#include <algorithm>
#include <boost/json.hpp>

#include "common/text.h"

namespace marlowen {
namespace {

namespace json = boost::json;

// Page script: starts collecting the elements the page adds or changes from now on, in
// the page's window, replacing a collection started before. A page that adds thousands
// of elements in a round keeps the first MAX_WATCHED.
constexpr const char* WATCH_ANSWER_SCRIPT = R"(() => {
  const MAX_WATCHED = 2000;
  if (window.__marlowenAnswer) window.__marlowenAnswer.observer.disconnect();
  const nodes = new Set();
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (nodes.size >= MAX_WATCHED) return;
      if (record.type === 'characterData') {
        if (record.target.parentElement) nodes.add(record.target.parentElement);
        continue;
      }
      for (const node of record.addedNodes) {
        const element = node.nodeType === 1 ? node : node.parentElement;
        if (element) nodes.add(element);
      }
    }
  });
  observer.observe(document.body, {childList: true, subtree: true, characterData: true});
  window.__marlowenAnswer = {nodes, observer};
})";

// Page script: the texts the rules look at (see page_texts), each on one line. A cover's
// text longer than MAX_COVER is a page's whole content, not a layer over it, and is left
// out; the answer keeps its last MAX_ANSWER characters.
constexpr const char* PAGE_TEXTS_SCRIPT = R"((args) => {
  const MAX_COVER = 1000, MAX_ANSWER = 1000;
  const oneLine = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const shown = (element) => {
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    return box.width > 0 && box.height > 0 && style.visibility !== 'hidden' &&
        style.display !== 'none';
  };
  const parentOf = (node) => node.parentElement || (node.getRootNode() || {}).host || null;
  const holds = (outer, inner) => {
    for (let node = inner; node; node = parentOf(node)) if (node === outer) return true;
    return false;
  };
  const topAt = (x, y) => {
    let element = document.elementFromPoint(x, y);
    while (element && element.shadowRoot) {
      const inner = element.shadowRoot.elementFromPoint(x, y);
      if (!inner || inner === element) break;
      element = inner;
    }
    return element;
  };
  const deepQuery = (css) => {
    const roots = [document];
    while (roots.length) {
      const root = roots.shift();
      const found = root.querySelector(css);
      if (found && shown(found)) return found;
      for (const element of root.querySelectorAll('*')) {
        if (element.shadowRoot) roots.push(element.shadowRoot);
      }
    }
    return null;
  };
  const covers = [];
  const addCover = (element) => {
    const text = oneLine(element.innerText);
    if (text && text.length <= MAX_COVER && !covers.includes(text)) covers.push(text);
  };
  const dialogs = 'dialog[open], [role="dialog"], [role="alertdialog"], [aria-modal="true"]';
  for (const dialog of document.querySelectorAll(dialogs)) if (shown(dialog)) addCover(dialog);
  let input = null;
  for (const css of args.input) {
    try {
      input = deepQuery(css);
    } catch (e) {
      input = null;  // a selector the page refuses: the round says so
    }
    if (input) break;
  }
  if (input) {
    const box = input.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const top = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? topAt(x, y) : null;
    if (top && !holds(input, top) && !holds(top, input)) {
      let layer = top;
      while (parentOf(layer) && !holds(parentOf(layer), input)) layer = parentOf(layer);
      addCover(layer);
    }
  }
  let fixed = null;
  for (let node = topAt(innerWidth / 2, innerHeight / 2); node; node = parentOf(node)) {
    if (node.nodeType === 1 && getComputedStyle(node).position === 'fixed') fixed = node;
  }
  if (fixed && !(input && holds(fixed, input))) addCover(fixed);
  let answer = '';
  const watch = window.__marlowenAnswer;
  if (args.answer && watch) {
    const parts = [];
    for (const node of watch.nodes) {
      if (!node.isConnected) continue;
      let inner = false;
      for (let up = node.parentElement; up && !inner; up = up.parentElement) inner = watch.nodes.has(up);
      if (!inner) parts.push(oneLine(node.innerText));
    }
    answer = parts.filter((part) => part).join(' ').slice(-MAX_ANSWER);
  }
  return {address: location.href, covers, answer};
})";

// The byte offset `count` code points before `offset` in `text` (or 0).
size_t back_code_points(std::string_view text, size_t offset, size_t count) {
  // Steps back byte by byte but counts only bytes that begin a code point; continuation bytes have
  // the form 10xxxxxx. In "a登录" (7 bytes), one code point back from 7 passes 6 and 5 and stops at
  // 4, where "录" begins.
  while (offset > 0 && count > 0) {
    --offset;
    if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80) --count;
  }
  return offset;
}

// The byte offset `count` code points after `offset` in `text` (or its end).
size_t forward_code_points(std::string_view text, size_t offset, size_t count) {
  // `offset` must lie on the start of a code point or at the end of the text, or the count is off
  // by a part of a character.
  while (offset < text.size() && count > 0) {
    ++offset;
    // Takes the continuation bytes along with their first byte, so the result never splits a
    // character: in "a登录", one code point on from 1 is 4.
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) {
      ++offset;
    }
    --count;
  }
  return offset;
}

// The part of `text` around `word` (found at byte `at`), MATCHED_TEXT_SIDE_CHARS on each
// side, with "…" where it was cut, on one line.
std::string text_around(std::string_view text, size_t at, size_t word_bytes) {
  // Both ends fall on code point borders, so the cut is valid UTF-8 when `text` is. For a 5-byte
  // word at byte 300 of 1000 ASCII bytes, the part runs from 260 to 345 and gets "…" on both
  // sides; a word at byte 10 starts the part at 0 with no mark before it.
  const size_t begin = back_code_points(text, at, MATCHED_TEXT_SIDE_CHARS);
  const size_t end = forward_code_points(text, at + word_bytes, MATCHED_TEXT_SIDE_CHARS);
  std::string cut = (begin > 0 ? "…" : "") + std::string(text.substr(begin, end - begin)) +
                    (end < text.size() ? "…" : "");
  return one_line_excerpt(trim(cut), LOGGED_TEXT_CHARS);
}

// `text` without every occurrence of `prompt`.
std::string without(std::string text, std::string_view prompt) {
  // An empty prompt is found at every position and erases nothing, so the loop below would never
  // end.
  if (prompt.empty()) return text;
  // The search goes on at the gap and not after it, so echoes that directly follow each other all
  // go: "hihi" without "hi" becomes "hi", then "".
  for (size_t at = text.find(prompt); at != std::string::npos; at = text.find(prompt, at)) {
    text.erase(at, prompt.size());
  }
  return text;
}

// The texts of `texts` that a rule of `place` looks at.
std::vector<std::string> texts_of(const PageTexts& texts, SignalPlace place,
                                  const std::string& answer) {
  // The answer comes as its own argument because the caller has already taken the prompt out of
  // it; texts.answer still holds the prompt and must not be matched. A list is returned for every
  // place, so the caller has one loop for covers, address and answer.
  switch (place) {
    case SignalPlace::kCover:
      return texts.covers;
    case SignalPlace::kAddress:
      return {texts.address};
    case SignalPlace::kAnswer:
      break;
  }
  return {answer};
}

// A missing key and a value of another kind both read as empty text, which no rule word can match.
std::string json_text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

// kNormal has no row in the table, since no rule needs to name it, and so gets its name from the
// last line.
std::string_view page_condition_name(PageCondition condition) {
  for (const PageConditionName& entry : PAGE_CONDITION_NAMES) {
    if (entry.condition == condition) return entry.name;
  }
  return "normal";
}

// Gives an empty view for a value without a row; the views point at literals and stay valid for
// the whole run.
std::string_view signal_place_name(SignalPlace place) {
  for (const SignalPlaceName& entry : SIGNAL_PLACE_NAMES) {
    if (entry.place == place) return entry.name;
  }
  return {};
}

// Built at the first call and kept until the program ends, so callers may hold the reference. Some
// wordings overlap on purpose of the order of conditions: "已达上限" (quota) contains "上限" (slow
// down), and read_page_texts settles this by strength, whatever the order of the rows.
const std::vector<PageSignalRule>& builtin_page_signals() {
  static const std::vector<PageSignalRule> BUILTIN = {
      {PageCondition::kNeedsPerson,
       SignalPlace::kCover,
       {"登录", "扫码", "安全验证", "滑块", "验证码", "人机验证", "身份验证", "完成验证"}},
      {PageCondition::kNeedsPerson,
       SignalPlace::kAddress,
       {"/login", "/signin", "passport", "/sso"}},
      {PageCondition::kQuota,
       SignalPlace::kAnswer,
       {"次数已用完", "额度已用完", "已达上限", "今日上限", "明日再来", "明天再来"}},
      {PageCondition::kSlowDown, SignalPlace::kAnswer, {"频繁", "稍后再试", "上限", "太快"}},
  };
  return BUILTIN;
}

// Goes through the rules once and keeps the strongest match so far. For the answer "今日次数已达上限" the
// quota rule matches, and the slow-down rule is then skipped although "上限" is there too; with the
// rows the other way round, quota would replace the slow-down found first.
PageReading read_page_texts(const PageTexts& texts, const std::vector<PageSignalRule>& rules,
                            std::string_view prompt) {
  const std::string answer = without(texts.answer, prompt);
  PageReading strongest;
  for (const PageSignalRule& rule : rules) {
    // Smaller enum values are stronger, so the order of PageCondition's entries matters here.
    // Equal ones are skipped as well: the first matching rule of a condition supplies the text,
    // and a rule for kNormal has no effect.
    if (rule.condition >= strongest.condition) continue;  // weaker than one found
    for (const std::string& text : texts_of(texts, rule.place, answer)) {
      for (const std::string& word : rule.words) {
        const size_t at = text.find(word);
        // find gives 0 for an empty word, so without the first test such a word would match every
        // text.
        if (word.empty() || at == std::string::npos) continue;
        strongest = {rule.condition, text_around(text, at, word.size())};
        break;
      }
      // The rule was strictly stronger than `strongest` when it began, so equality here means that
      // it has just matched and its other texts need no look.
      if (strongest.condition == rule.condition) break;
    }
  }
  return strongest;
}

// Call it before the prompt is submitted, as text added earlier is not collected. The new
// collection starts empty, so a refusal from an earlier round is not read again.
Task<void> watch_page_answer(browser::Page& page) {
  co_await page.evaluate(WATCH_ANSWER_SCRIPT);
}

// Reading does not empty the collection, so a round may look as often as it likes. The answer is
// read from the elements as they stand now, so text still being streamed shows its latest form,
// and an element inside another collected one is left out so that its text counts once.
Task<PageTexts> page_texts(browser::Page& page, const std::vector<std::string>& input_css,
                           bool with_answer) {
  json::object args;
  json::array& input = args["input"].emplace_array();
  for (const std::string& css : input_css) input.emplace_back(css);
  // Set after the list is filled: adding a key can move the object's values, after which `input`
  // may no longer be used.
  args["answer"] = with_answer;
  const json::value found = co_await page.evaluate(PAGE_TEXTS_SCRIPT, args);
  PageTexts texts;
  const json::object* object = found.if_object();
  // Empty texts match no rule, so a result of another kind reads as normal.
  if (object == nullptr) co_return texts;
  texts.address = json_text(*object, "address");
  texts.answer = json_text(*object, "answer");
  if (const json::value* covers = object->if_contains("covers"); covers && covers->is_array()) {
    for (const json::value& cover : covers->get_array()) {
      if (cover.is_string()) texts.covers.emplace_back(cover.get_string());
    }
  }
  co_return texts;
}

}  // namespace marlowen
