#include "worker/page/page_profile.h"

#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/fs.h"
#include "common/json_error_text.h"
#include "common/system_error_words.h"
#include "common/text.h"

namespace marlowen {
namespace {

namespace json = boost::json;

constexpr const char* INPUT_KEY = "input_selectors";
constexpr const char* SUBMIT_KEY = "submit_selectors";
constexpr const char* MARKERS_KEY = "image_url_markers";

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

const json::array& non_empty_list(const json::value& value, const std::string& file,
                                  const std::string& key, const char* expected) {
  if (!value.is_array()) throw key_error(file, key, std::string("应为") + expected + "。");
  if (value.as_array().empty()) throw key_error(file, key, "的列表不能为空。");
  return value.as_array();
}

std::vector<std::string> texts(const json::value& value, const std::string& file,
                               const std::string& key) {
  constexpr const char* EXPECTED = "由非空字符串组成的列表";
  std::vector<std::string> out;
  for (const json::value& item : non_empty_list(value, file, key, EXPECTED)) {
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

std::vector<browser::Selector> submit_selectors(const json::value& value, const std::string& file,
                                                const std::string& key) {
  const std::string expected = "由 " + submit_entry_forms() + " 组成的列表";
  std::vector<browser::Selector> out;
  for (const json::value& item : non_empty_list(value, file, key, expected.c_str())) {
    const json::object* entry = item.if_object();
    std::optional<browser::Selector> selector;
    if (entry != nullptr) selector = submit_selector(*entry);
    if (!selector) throw key_error(file, key, "应为" + expected + "。");
    out.push_back(std::move(*selector));
  }
  return out;
}

std::vector<browser::Selector> css_selectors(const std::vector<std::string>& values) {
  std::vector<browser::Selector> out;
  for (const std::string& value : values) out.push_back(browser::Selector::css(value));
  return out;
}

// `values` as an indented list of the template, one item a line.
std::string template_list(const std::vector<std::string>& items) {
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  }
  return out + "  ]";
}

}  // namespace

PageProfile read_page_profile(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::string text;
  try {
    text = read_file(file);
  } catch (const std::filesystem::filesystem_error& e) {
    throw PageProfileError("无法读取页面配置文件：" + name + "，" + system_reason_words(e.code()));
  }
  PageProfile profile = builtin_page_profile();
  for (const auto& [key, value] : parse_object(text, name)) {
    if (key == INPUT_KEY) {
      profile.input_selectors = css_selectors(texts(value, name, key));
    } else if (key == SUBMIT_KEY) {
      profile.submit_selectors = submit_selectors(value, name, key);
    } else if (key == MARKERS_KEY) {
      profile.image_url_markers.clear();
      for (const std::string& marker : texts(value, name, key)) {
        profile.image_url_markers.push_back(ascii_lower(marker));
      }
    } else {
      throw key_error(name, std::string(key),
                      "不是页面配置的键（可用的键：input_selectors、"
                      "submit_selectors、image_url_markers）。");
    }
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
  const PageProfile& builtin = builtin_page_profile();
  std::vector<std::string> inputs;
  for (const auto& selector : builtin.input_selectors) {
    inputs.push_back(input_selector_entry(selector));
  }
  std::vector<std::string> submits;
  for (const auto& selector : builtin.submit_selectors) {
    submits.push_back(submit_selector_entry(selector));
  }
  std::vector<std::string> markers;
  for (const auto& marker : builtin.image_url_markers) {
    markers.push_back(json::serialize(json::string(marker)));
  }
  return std::string("{\n") + "  \"" + INPUT_KEY + "\": " + template_list(inputs) + ",\n" + "  \"" +
         SUBMIT_KEY + "\": " + template_list(submits) + ",\n" + "  \"" + MARKERS_KEY +
         "\": " + template_list(markers) + "\n}\n";
}

}  // namespace marlowen
