// Reaping the orphans of the browser: helpers whose parent died (a browser killed from
// outside) are handed to this process instead of to init, and reaped here, so that no
// zombie helper outlives its browser.
#pragma once

#include <chrono>
#include <cstddef>

namespace marlowen {

// How often the reaper looks for ended orphans: a zombie costs only a process-table entry,
// so a second is soon enough, and a look at /proc once a second costs nothing noticeable.
inline constexpr std::chrono::seconds ORPHAN_REAP_PERIOD{1};

// Makes this process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER) and
// starts a detached thread that calls reap_orphans() every ORPHAN_REAP_PERIOD for the
// rest of the program. Call once, at the start of main. Throws std::system_error when
// the thread cannot be started; a kernel that refuses the reaper role leaves orphans to
// init as before.
void become_orphan_reaper();

// Reaps every ended child of this process that it adopted: one in a process group that
// is neither this process's own nor one it leads (the browser the driver started leads
// its group and is reaped by the driver). Returns how many were reaped. Any thread may
// call it; never throws.
size_t reap_orphans();

}  // namespace marlowen
