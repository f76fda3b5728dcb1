/*
 * Turns a JSON page profile into a PageProfile, and writes the built-in one out as such a file.
 * Reading starts from a copy of the built-in profile; parse_object yields the top-level object,
 * and each key found replaces its whole list, so a key left out keeps the built-in entries. The
 * first fault in the file ends the reading with a PageProfileError that names the file. The
 * template goes the other way, through the two entry writers, in the forms the reader accepts.
 */
#include "worker/page_profile.h"

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "common/fs.h"
#include "common/json_error_text.h"
#include "common/text.h"

namespace marlowen {
namespace {

namespace json = boost::json;

// The reader and the template share these names, but the unknown-key message in read_page_profile
// spells them out, so a renamed or added key has to change there too.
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
  // A text cut short passes write and fails here at finish; the position reported is then just
  // past its last character.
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

// The reference returned points into `value`, which must outlive it. An empty list is refused,
// since it would replace the built-in entries with nothing.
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

std::vector<browser::Selector> submit_selectors(const json::value& value, const std::string& file,
                                                const std::string& key) {
  constexpr const char* EXPECTED = R"(由 {"text": "…"} 或 {"css": "…"} 组成的列表)";
  std::vector<browser::Selector> out;
  for (const json::value& item : non_empty_list(value, file, key, EXPECTED)) {
    const json::object* one = item.if_object();
    const json::value* text = one != nullptr ? one->if_contains("text") : nullptr;
    const json::value* css = one != nullptr ? one->if_contains("css") : nullptr;
    const json::value* given = text != nullptr ? text : css;
    // The size test refuses an entry with both keys or an extra one: {"text": "Go", "css": "b"}
    // has size 2. The null test on `one` has to come first, because the size test dereferences it.
    if (one == nullptr || one->size() != 1 || given == nullptr || !given->is_string() ||
        given->as_string().empty()) {
      throw key_error(file, key, std::string("应为") + EXPECTED + "。");
    }
    const std::string chosen(given->as_string());
    out.push_back(text != nullptr ? browser::Selector::button_with_text(chosen)
                                  : browser::Selector::css(chosen));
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
  // Items go in as they are, so they must already be serialized JSON. The last one gets no comma,
  // which JSON does not allow before the closing bracket.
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
  } catch (const std::exception& e) {
    throw PageProfileError("无法读取页面配置文件：" + name + "（" + e.what() + "）");
  }
  PageProfile profile = builtin_page_profile();
  // The loop keeps the returned object alive to its end, so `key` and `value` stay valid
  // throughout.
  for (const auto& [key, value] : parse_object(text, name)) {
    if (key == INPUT_KEY) {
      profile.input_selectors = css_selectors(texts(value, name, key));
    } else if (key == SUBMIT_KEY) {
      profile.submit_selectors = submit_selectors(value, name, key);
    } else if (key == MARKERS_KEY) {
      // This list is appended to, not assigned, so the built-in markers have to go first. Markers
      // from the file are stored in lower case, however they were written there.
      profile.image_url_markers.clear();
      for (const std::string& marker : texts(value, name, key)) {
        profile.image_url_markers.push_back(ascii_lower(marker));
      }
    } else {
      // A misspelt key such as "input_selector" stops the reading here; ignored, it would silently
      // leave the built-in list in force.
      throw key_error(name, std::string(key),
                      "不是页面配置的键（可用的键：input_selectors、"
                      "submit_selectors、image_url_markers）。");
    }
  }
  return profile;
}

PageProfile run_page_profile(const std::string& file) {
  // A named file that cannot be read or parsed throws; there is no fallback to the built-in
  // profile.
  return file.empty() ? builtin_page_profile() : read_page_profile(file);
}

std::string input_selector_entry(const browser::Selector& selector) {
  // Serializing adds the quotes and escapes. The kind is not written, since the reader takes each
  // input entry as CSS.
  return json::serialize(json::string(selector.value));
}

std::string submit_selector_entry(const browser::Selector& selector) {
  const char* kind = selector.kind == browser::Selector::Kind::kCss ? "css" : "text";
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
  // The object is put together by hand to get one item a line.
  return std::string("{\n") + "  \"" + INPUT_KEY + "\": " + template_list(inputs) + ",\n" + "  \"" +
         SUBMIT_KEY + "\": " + template_list(submits) + ",\n" + "  \"" + MARKERS_KEY +
         "\": " + template_list(markers) + "\n}\n";
}

}  // namespace marlowen
