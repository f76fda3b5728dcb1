// The run's tabs: opened at the start address, labelled p1, p2, … in the order they were
// opened, and replaced by a new tab with the same label when one crashes or hangs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "common/event_loop.h"
#include "worker/run_log.h"

namespace marlowen {

// How long a new tab may take to reach network idle before it is used anyway.
inline constexpr Millis NETWORK_IDLE_TIMEOUT{60'000};
// How long a tab whose round failed may take to run a one-line script before it counts
// as hung: a healthy tab answers within milliseconds, even while it loads.
inline constexpr Millis TAB_RESPONSE_WAIT{5000};

// The label of the tab at the 0-based `index`: "p1" for 0.
std::string tab_label(size_t index);

// The tabs of one browser. Made once the browser runs and used on the run's event loop
// only. The browser, the task scope, the stop flag and the log are the run's and must
// outlive the tabs; the tabs are shared with whoever holds one.
class RunTabs {
 public:
  // Receives the responses of the tab `label`, on the event loop; empty: none is wanted.
  using ResponseSink =
      std::function<void(const std::string& label, std::shared_ptr<browser::Response>)>;
  // Which responses of a tab the sink receives.
  enum class SinkFrom {
    kLoadedPage,  // from the moment the tab has loaded its start address: the rounds'
    kFirstLoad,   // from its first request on: the page's own load included
  };

  RunTabs(browser::Browser& browser, TaskScope& tasks, StopFlag& stop, const RunLog& log,
          std::string start_url, ResponseSink sink, SinkFrom sink_from = SinkFrom::kLoadedPage);

  // Opens the next tab at the start address and waits, at most NETWORK_IDLE_TIMEOUT and
  // not past a Stop, for it to go quiet; a tab that never does is used all the same. A
  // dialog the page opens is closed with a log line. Returns the new tab's label. Throws
  // browser::BrowserError when the tab cannot be opened or its address not loaded.
  Task<std::string> open_next();
  // After a failed round of the tab at `index`: the tab when it answers within
  // TAB_RESPONSE_WAIT or the run is stopping, else a new tab with the same label in its
  // place. Throws browser::BrowserError when no new tab can be opened.
  Task<std::shared_ptr<browser::Page>> recover(size_t index);
  // True when there were tabs and every one of them is closed: the browser went, or is
  // going, without this run closing it.
  bool all_closed() const;

  const std::vector<std::shared_ptr<browser::Page>>& pages() const { return pages_; }

 private:
  // Opens a tab, in place of `replaced` when given, with the handlers of `label`.
  Task<std::shared_ptr<browser::Page>> open(const std::string& label,
                                            std::shared_ptr<browser::Page> replaced);

  browser::Browser& browser_;
  TaskScope& tasks_;
  StopFlag& stop_;
  const RunLog& log_;
  const std::string start_url_;
  const ResponseSink sink_;
  const SinkFrom sink_from_;
  std::vector<std::shared_ptr<browser::Page>> pages_;  // by label: pages_[0] is p1
};

}  // namespace marlowen
