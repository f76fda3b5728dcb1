// One prompt round on one tab: the round's folder and record, the prompt typed and
// submitted, and the wait window during which the page is scrolled while its picture
// responses reach the capture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/capture/page_state.h"
#include "worker/page/chat_page.h"
#include "worker/run_log.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// Time the scroll task gets to end by itself after the wait window.
inline constexpr Millis SCROLL_TASK_GRACE{2000};
// For tests of a run whose loop hangs in a folder call (a round folder on a network share
// that went away): while the file this variable names exists, a round's folder calls wait
// for it to go, holding the loop as a hung call would. Read at every round.
inline constexpr const char* HOLD_FOLDER_CALLS_FOR_TESTING_ENV =
    "MARLOWEN_HOLD_FOLDER_CALLS_FOR_TESTING";
// How often a round looks at its page during the wait window for a page that wants a
// person (a sign-in wall that came with the submit ends the window early): often enough
// to say it soon, rare enough to cost the page nothing.
inline constexpr Millis PAGE_LOOK_PERIOD{5000};

// What a round brought: the pictures the tab newly saved, and what the page said at its
// end (see page_signals.h).
struct RoundResult {
  int64_t saved = 0;
  PageReading page;
};

// How long the round waits for a picture it brought into view to load before it turns to
// the next. A picture that comes into view is requested within a frame or two: on the
// local page, a busy two-core machine had each picture of a 40-window answer requested
// within 0.7 s of the one before (bench/picture_reach_bench.cpp). This leaves room for a
// real line, and a picture still loading then goes on loading while the next is brought
// into view.
inline constexpr Millis PICTURE_LOAD_WAIT{1'500};

// What the rounds of one run share. Every member is the run's and outlives its rounds;
// used on the run's event loop only.
struct RoundContext {
  const RunParams& params;
  const PageProfile& profile;  // where the input and the submit button are
  TaskScope& tasks;            // the scroll task runs in it
  StopFlag& stop;
  const RunLog& log;
  StatQueue& stat_q;
  // Set once the run is being cancelled: a failure of the closing browser is no fault of
  // the round then, and is not logged.
  const bool& winding_down;
};

// Runs round `round_no` with `prompt` on `page`, the tab `label` whose capture record is
// `state`: makes the round's folder, resets the record (which opens its capture), types
// and submits the prompt, listens for the run's wait window while scrolling (looking at
// the page every PAGE_LOOK_PERIOD: a page that wants a person ends the window), and
// closes the capture. Returns how many pictures the tab newly saved in the round and what
// the page said at its end (its answer included). Throws
// StoppedBeforeSubmit when the stop flag was set before the prompt was submitted, and
// what a step throws when it fails (a folder that cannot be made, no input found, no way
// to submit, a closed tab).
Task<RoundResult> run_prompt_round(const RoundContext& run, std::shared_ptr<browser::Page> page,
                                   PageState& state, std::string prompt, int64_t round_no,
                                   std::string label);

}  // namespace marlowen
