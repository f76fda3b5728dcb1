// The signature of one attempt of a run, which the supervisor runs and restarts: a real
// run of the worker, or a job with the browser that takes no rounds.
#pragma once

#include <filesystem>
#include <functional>
#include <type_traits>

#include "common/event_loop.h"
#include "common/status_events.h"
#include "worker/run/run_progress.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// One attempt, run on the attempt's own event loop: builds a worker from the record,
// runs it to its end and closes it. Completes when the run ended by itself; fails with
// the failure that ended it. `progress` is the run's, handed on from the attempts before
// (see RunProgress). The references stay valid until the task has ended.
using AttemptFn = std::function<Task<void>(
    const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
    const std::filesystem::path& log_file, RunProgress& progress)>;

// An attempt with the browser the driver looks up: `Job` is run_worker_attempt (a real
// run, which takes the run's progress), or a job without rounds, of the same signature
// without it (sign_in_attempt, check_page_attempt).
template <auto Job>
AttemptFn real_attempt() {
  return [](const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
            const std::filesystem::path& log_file, [[maybe_unused]] RunProgress& progress) {
    if constexpr (std::is_invocable_v<decltype(Job), const RunParams&, LogQueue&, StopFlag&,
                                      StatQueue&, const std::filesystem::path&, RunProgress&,
                                      std::filesystem::path>) {
      return Job(params, log_q, stop_event, stat_q, log_file, progress, std::filesystem::path());
    } else {
      return Job(params, log_q, stop_event, stat_q, log_file, std::filesystem::path());
    }
  };
}

}  // namespace marlowen
