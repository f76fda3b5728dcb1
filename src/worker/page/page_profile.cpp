#include "worker/page/page_profile.h"

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "common/fs.h"
#include "common/json_error_text.h"
#include "common/text.h"

namespace marlowen {
namespace {

namespace json = boost::json;

// The keys of one row of the page_signals table.
constexpr const char* SIGNAL_STATE_KEY = "state";
constexpr const char* SIGNAL_PLACE_KEY = "where";
constexpr const char* SIGNAL_WORDS_KEY = "words";

// Line and column (both from 1) of the character at `offset` in `text`.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // one per character, not per byte of UTF-8
    }
  }
  return {line, column};
}

json::object parse_object(const std::string& text, const std::string& file) {
  json::stream_parser parser;
  boost::system::error_code ec;
  const size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    const auto [line, column] = line_and_column(text, used);
    throw PageProfileError("页面配置文件不是有效的 JSON：" + file + "，第 " + std::to_string(line) +
                           " 行第 " + std::to_string(column) + " 列：" + json_error_text(ec));
  }
  json::value value = parser.release();
  if (!value.is_object()) throw PageProfileError("页面配置文件的内容应为一个 JSON 对象：" + file);
  return std::move(value.as_object());
}

// The error about `key` of `file`: "页面配置文件 {file} 中“{key}”{problem}".
PageProfileError key_error(const std::string& file, const std::string& key,
                           const std::string& problem) {
  return PageProfileError("页面配置文件 " + file + " 中“" + key + "”" + problem);
}

// Whether a key's list may be empty: a list the page needs one entry of at least, or one
// that may name none.
enum class Entries { kAtLeastOne, kAny };

const json::array& list_of(const json::value& value, const std::string& file,
                           const std::string& key, const char* expected, Entries entries) {
  if (!value.is_array()) throw key_error(file, key, std::string("应为") + expected + "。");
  if (entries == Entries::kAtLeastOne && value.as_array().empty()) {
    throw key_error(file, key, "的列表不能为空。");
  }
  return value.as_array();
}

std::vector<std::string> texts(const json::value& value, const std::string& file,
                               const std::string& key) {
  constexpr const char* EXPECTED = "由非空字符串组成的列表";
  std::vector<std::string> out;
  for (const json::value& item : list_of(value, file, key, EXPECTED, Entries::kAtLeastOne)) {
    if (!item.is_string() || item.as_string().empty()) {
      throw key_error(file, key, std::string("应为") + EXPECTED + "。");
    }
    out.emplace_back(item.as_string());
  }
  return out;
}

// The expected form of a submit entry, as a profile's error names it: {"text": "…"} or ….
std::string submit_entry_forms() {
  std::string forms;
  for (const browser::SelectorKindNames& names : browser::SELECTOR_KINDS) {
    forms += (forms.empty() ? "" : " 或 ") + std::string(R"({")") + std::string(names.profile_key) +
             R"(": "…"})";
  }
  return forms;
}

// The selector that the one-key object `entry` gives, {"text": "…"} say; nothing when its
// key names no kind or its value is not a non-empty text.
std::optional<browser::Selector> submit_selector(const json::object& entry) {
  if (entry.size() != 1) return std::nullopt;
  const auto& [key, value] = *entry.begin();
  for (const browser::SelectorKindNames& names : browser::SELECTOR_KINDS) {
    if (key == names.profile_key && value.is_string() && !value.as_string().empty()) {
      return browser::Selector{names.kind, std::string(value.as_string())};
    }
  }
  return std::nullopt;
}

std::vector<browser::Selector> kind_selectors(const json::value& value, const std::string& file,
                                              const std::string& key, Entries entries) {
  const std::string expected = "由 " + submit_entry_forms() + " 组成的列表";
  std::vector<browser::Selector> out;
  for (const json::value& item : list_of(value, file, key, expected.c_str(), entries)) {
    const json::object* entry = item.if_object();
    std::optional<browser::Selector> selector;
    if (entry != nullptr) selector = submit_selector(*entry);
    if (!selector) throw key_error(file, key, "应为" + expected + "。");
    out.push_back(std::move(*selector));
  }
  return out;
}

// `names` joined as a sentence lists choices: "a、b 或 c".
template <class Names>
std::string choices(const Names& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? " 或 " : "、") + std::string(names[i].name);
  }
  return out;
}

// The entry of `names` called `name`, or null.
template <class Names>
const typename Names::value_type* named_entry(const Names& names, const json::value* name) {
  if (name == nullptr || !name->is_string()) return nullptr;
  const auto found = std::find_if(names.begin(), names.end(), [&](const auto& entry) {
    return entry.name == name->get_string();
  });
  return found == names.end() ? nullptr : &*found;
}

// The expected form of a row of the page_signals table, as a profile's error names it.
std::string signal_row_form() {
  return std::string(R"({"state": )") + choices(PAGE_CONDITION_NAMES) + R"(, "where": )" +
         choices(SIGNAL_PLACE_NAMES) + R"(, "words": ["…"]})";
}

std::vector<PageSignalRule> signal_rules(const json::value& value, const std::string& file,
                                         const std::string& key) {
  const std::string expected = "由 " + signal_row_form() + " 组成的列表";
  std::vector<PageSignalRule> out;
  for (const json::value& item :
       list_of(value, file, key, expected.c_str(), Entries::kAtLeastOne)) {
    const json::object* row = item.if_object();
    if (row == nullptr || row->size() != 3) throw key_error(file, key, "应为" + expected + "。");
    const auto* state = named_entry(PAGE_CONDITION_NAMES, row->if_contains(SIGNAL_STATE_KEY));
    const auto* place = named_entry(SIGNAL_PLACE_NAMES, row->if_contains(SIGNAL_PLACE_KEY));
    const json::value* words = row->if_contains(SIGNAL_WORDS_KEY);
    if (state == nullptr || place == nullptr || words == nullptr) {
      throw key_error(file, key, "应为" + expected + "。");
    }
    out.push_back({state->condition, place->place, texts(*words, file, key)});
  }
  return out;
}

// The row `rule` of the page_signals table as the profile file writes it.
std::string signal_rule_entry(const PageSignalRule& rule) {
  json::array words;
  for (const std::string& word : rule.words) words.emplace_back(word);
  return json::serialize(json::object{{SIGNAL_STATE_KEY, page_condition_name(rule.condition)},
                                      {SIGNAL_PLACE_KEY, signal_place_name(rule.place)},
                                      {SIGNAL_WORDS_KEY, std::move(words)}});
}

std::vector<browser::Selector> css_selectors(const std::vector<std::string>& values) {
  std::vector<browser::Selector> out;
  for (const std::string& value : values) out.push_back(browser::Selector::css(value));
  return out;
}

// `values` as an indented list of the template, one item a line.
std::string template_list(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + "  ]";
}

std::vector<std::string> selector_entries(const std::vector<browser::Selector>& selectors,
                                          std::string (*entry)(const browser::Selector&)) {
  std::vector<std::string> out;
  for (const auto& selector : selectors) out.push_back(entry(selector));
  return out;
}

// One key of a profile file: how its value is read into a profile, and how a profile's
// value is written as the template's entries.
struct ProfileKey {
  const char* name;
  void (*read)(const json::value& value, const std::string& file, const std::string& key,
               PageProfile& profile);
  std::vector<std::string> (*entries)(const PageProfile& profile);
};

using SelectorList = std::vector<browser::Selector> PageProfile::*;

// A key of selectors of either kind, written as objects ({"text": "…"}).
template <SelectorList Member, Entries KeyEntries>
void read_kind_selectors(const json::value& value, const std::string& file, const std::string& key,
                         PageProfile& profile) {
  profile.*Member = kind_selectors(value, file, key, KeyEntries);
}
template <SelectorList Member>
std::vector<std::string> kind_selector_entries(const PageProfile& profile) {
  return selector_entries(profile.*Member, submit_selector_entry);
}

void read_input_selectors(const json::value& value, const std::string& file, const std::string& key,
                          PageProfile& profile) {
  profile.input_selectors = css_selectors(texts(value, file, key));
}
std::vector<std::string> input_selector_entries(const PageProfile& profile) {
  return selector_entries(profile.input_selectors, input_selector_entry);
}

void read_markers(const json::value& value, const std::string& file, const std::string& key,
                  PageProfile& profile) {
  profile.image_url_markers.clear();
  for (const std::string& marker : texts(value, file, key)) {
    profile.image_url_markers.push_back(ascii_lower(marker));
  }
}
std::vector<std::string> marker_entries(const PageProfile& profile) {
  std::vector<std::string> out;
  for (const auto& marker : profile.image_url_markers) {
    out.push_back(json::serialize(json::string(marker)));
  }
  return out;
}

void read_signals(const json::value& value, const std::string& file, const std::string& key,
                  PageProfile& profile) {
  profile.page_signals = signal_rules(value, file, key);
}
std::vector<std::string> signal_entries(const PageProfile& profile) {
  std::vector<std::string> out;
  for (const auto& rule : profile.page_signals) out.push_back(signal_rule_entry(rule));
  return out;
}

// Every key, in the template's order.
const ProfileKey PROFILE_KEYS[] = {
    {"input_selectors", read_input_selectors, input_selector_entries},
    {"submit_selectors", read_kind_selectors<&PageProfile::submit_selectors, Entries::kAtLeastOne>,
     kind_selector_entries<&PageProfile::submit_selectors>},
    {"image_url_markers", read_markers, marker_entries},
    {"picture_open_selectors",
     read_kind_selectors<&PageProfile::picture_open_selectors, Entries::kAny>,
     kind_selector_entries<&PageProfile::picture_open_selectors>},
    {"viewer_close_selectors",
     read_kind_selectors<&PageProfile::viewer_close_selectors, Entries::kAny>,
     kind_selector_entries<&PageProfile::viewer_close_selectors>},
    {"page_signals", read_signals, signal_entries},
};

// "input_selectors、submit_selectors、…": the keys, for the error that names an unknown one.
std::string key_names() {
  std::string names;
  for (const ProfileKey& key : PROFILE_KEYS)
    names += (names.empty() ? "" : "、") + std::string(key.name);
  return names;
}

}  // namespace

PageProfile read_page_profile(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::string text;
  try {
    text = read_file(file);
  } catch (const std::exception& e) {
    throw PageProfileError("无法读取页面配置文件：" + name + "（" + e.what() + "）");
  }
  PageProfile profile = builtin_page_profile();
  for (const auto& member : parse_object(text, name)) {
    const std::string key(member.key());
    const auto* known = std::find_if(std::begin(PROFILE_KEYS), std::end(PROFILE_KEYS),
                                     [&](const ProfileKey& k) { return key == k.name; });
    if (known == std::end(PROFILE_KEYS)) {
      throw key_error(name, key, "不是页面配置的键（可用的键：" + key_names() + "）。");
    }
    known->read(member.value(), name, key, profile);
  }
  return profile;
}

PageProfile run_page_profile(const std::string& file) {
  return file.empty() ? builtin_page_profile() : read_page_profile(file);
}

std::string input_selector_entry(const browser::Selector& selector) {
  return json::serialize(json::string(selector.value));
}

std::string submit_selector_entry(const browser::Selector& selector) {
  const std::string_view kind = browser::selector_kind_names(selector.kind).profile_key;
  return json::serialize(json::object{{kind, selector.value}});
}

std::string page_profile_template() {
  std::string out = "{\n";
  for (const ProfileKey& key : PROFILE_KEYS) {
    if (out.size() > 2) out += ",\n";
    out += "  \"" + std::string(key.name) +
           "\": " + template_list(key.entries(builtin_page_profile()));
  }
  return out + "\n}\n";
}

}  // namespace marlowen
