// The page profile file: the chat page's selectors and picture address markers as the
// user may replace them when the page changes. Any key left out keeps its built-in value.
//
//   {
//     "input_selectors": ["textarea", "[contenteditable=\"true\"]"],
//     "submit_selectors": [{"text": "发送"}, {"css": "button[type=\"submit\"]"}],
//     "image_url_markers": ["byteimg"],
//     "picture_open_selectors": [{"css": "img.thumbnail"}],
//     "viewer_close_selectors": [{"text": "关闭"}]
//   }
//
// Stateless; any thread may call these functions.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "worker/page/chat_page.h"

namespace marlowen {

// A profile file that cannot serve: what() names the file and, where one is at fault, the
// key, or for a file that is no JSON the line and column, in a sentence the window shows.
class PageProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The profile that `file` describes over the built-in one. Throws PageProfileError when
// the file cannot be read, is no JSON object, has a key other than the five above, a
// value of another kind (a list of texts; for the keys of buttons and pictures a list of
// objects with the one key "text" or "css"; no empty text) or an empty list where the page
// needs an entry (the input, the submit button, the markers).
PageProfile read_page_profile(const std::filesystem::path& file);

// The profile of a run whose setting is `file`: the built-in one when it is empty, else
// read_page_profile(`file`), relative paths against the working folder. Throws as that
// does.
PageProfile run_page_profile(const std::string& file);

// One selector as the profile file writes it: an input selector as its CSS text in
// quotes ("textarea"), a submit selector (and a picture's or viewer's) as its object
// ({"text":"发送"}).
std::string input_selector_entry(const browser::Selector& selector);
std::string submit_selector_entry(const browser::Selector& selector);

// The built-in profile as a file's text, ready to edit; read back, it gives the built-in
// profile.
std::string page_profile_template();

}  // namespace marlowen
