// What the chat page itself says about the run: a sign-in wall or a verification that
// needs a person, an answer that asks the run to slow down or says the day's quota is
// used up. Read from the page by rules of the page profile (one table, editable without
// a rebuild), never guessed from a failure.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen {

// The page's states, strongest first: a page that shows several is in the first of them.
enum class PageCondition {
  kNeedsPerson,  // signed out, or a verification: only a person can go on
  kQuota,        // the day's quota is used up: wait until it renews
  kSlowDown,     // too many requests: wait, longer at each refusal
  kNormal,
};

// Where a rule looks on the page.
enum class SignalPlace {
  kCover,    // an open dialog, or a layer over the chat input or the middle of the window
  kAddress,  // the page's address
  kAnswer,   // the text the page added since the round's prompt was submitted
};

// One row of the table: the page is in `condition` when a text of `place` contains one of
// `words` (case for case).
struct PageSignalRule {
  PageCondition condition = PageCondition::kNormal;
  SignalPlace place = SignalPlace::kCover;
  std::vector<std::string> words;
  bool operator==(const PageSignalRule&) const = default;
};

// Names of the states and places as the page profile writes them.
struct PageConditionName {
  PageCondition condition;
  std::string_view name;
};
inline constexpr std::array<PageConditionName, 3> PAGE_CONDITION_NAMES = {{
    {PageCondition::kNeedsPerson, "needs_person"},
    {PageCondition::kQuota, "quota"},
    {PageCondition::kSlowDown, "slow_down"},
}};
struct SignalPlaceName {
  SignalPlace place;
  std::string_view name;
};
inline constexpr std::array<SignalPlaceName, 3> SIGNAL_PLACE_NAMES = {{
    {SignalPlace::kCover, "cover"},
    {SignalPlace::kAddress, "address"},
    {SignalPlace::kAnswer, "answer"},
}};
std::string_view page_condition_name(PageCondition condition);
std::string_view signal_place_name(SignalPlace place);

// The built-in table: the usual wording of sign-in walls, verifications, rate limits and
// used-up quotas, and the usual sign-in addresses.
const std::vector<PageSignalRule>& builtin_page_signals();

// The texts of a page that the rules look at, as page_texts gathers them.
struct PageTexts {
  std::string address;
  std::vector<std::string> covers;  // each collapsed to one line
  std::string answer;               // empty when not asked for or nothing was added
};

// What a look at the page found: its state, and the text that matched (one line, cut
// around the matched word), empty when normal.
struct PageReading {
  PageCondition condition = PageCondition::kNormal;
  std::string text;
  bool operator==(const PageReading&) const = default;
};

// Characters of a matched text kept on each side of the matched word.
inline constexpr size_t MATCHED_TEXT_SIDE_CHARS = 40;

// The state `rules` give to `texts`: the strongest condition of any rule that matches;
// normal when none does. `prompt` is left out of the answer first (a page echoes it), so
// that a word of the prompt itself never matches. Never fails.
PageReading read_page_texts(const PageTexts& texts, const std::vector<PageSignalRule>& rules,
                            std::string_view prompt);

// What a look at a page may take: a healthy tab answers at once; a hung one is read as
// normal (the round's own checks deal with it).
inline constexpr Millis PAGE_LOOK_BOUND{5000};

// Starts collecting the text that `page` adds from now on (the answer to the prompt about
// to be submitted), replacing any collection before. Fails as Page::evaluate does.
Task<void> watch_page_answer(browser::Page& page);

// Gathers the texts of `page` that rules look at: its address, the texts of its covers
// (open dialogs; the layer on top at the centre of the first element `input_css` finds,
// when that is not the input; a fixed layer on top at the middle of its window), and,
// with `with_answer`, what it added since watch_page_answer. Fails as Page::evaluate does.
Task<PageTexts> page_texts(browser::Page& page, const std::vector<std::string>& input_css,
                           bool with_answer);

}  // namespace marlowen
