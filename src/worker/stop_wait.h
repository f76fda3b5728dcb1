// Waits between rounds that end early when the user stops the run.
#pragma once

#include "common/event_loop.h"
#include "common/sync_queue.h"

namespace marlowen {

namespace browser {
class Page;
}

// How often a wait between rounds, or the restart delay, looks at the stop flag: a Stop
// then takes effect within this time, and looking costs next to nothing.
inline constexpr Millis STOP_POLL_PERIOD{200};

// Waits `duration` on `page`, as Page::wait_for_timeout does, but returns as soon as
// `stop` is set (within STOP_POLL_PERIOD). Throws what Page::wait_for_timeout throws.
Task<void> wait_unless_stopped(browser::Page& page, Millis duration, const StopFlag& stop);

}  // namespace marlowen
