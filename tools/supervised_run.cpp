#include "supervised_run.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

#include "common/status_events.h"
#include "common/virtual_display.h"
#include "worker/page_check.h"
#include "worker/run_log.h"
#include "worker/run_status_file.h"
#include "worker/run_summary.h"
#include "worker/run_supervisor.h"
#include "worker/worker.h"

namespace marlowen {
namespace {

// How often the printer thread empties the queues.
constexpr std::chrono::milliseconds PRINT_PERIOD{50};

// Prints the queued log lines, and the run's totals over its attempts whenever an attempt
// reports its own; takes every queued event into `summary` and `status`.
void print_queued(LogQueue& log_q, StatQueue& stat_q, RunSummary& summary, RunStatusFile& status) {
  while (auto line = log_q.try_pop()) std::cout << *line << '\n';
  while (auto event = stat_q.try_pop()) {
    summary.count(*event);
    if (totals_of(*event) != nullptr) {
      std::cout << "[STAT] " << summary.rounds() << ' ' << summary.saved_total() << '\n';
    }
    status.take(*event);
  }
  std::cout.flush();
}

// What the run is made of and how it is shown while it goes on. Made on the main thread;
// while the run goes on, the printer thread alone touches the status file.
struct Session {
  std::shared_ptr<LogQueue> log_q = std::make_shared<LogQueue>();
  std::shared_ptr<StatQueue> stat_q = std::make_shared<StatQueue>();
  RunLog log;
  RunSummary summary;  // the printer's until it has been joined
  RunStatusFile status;
  std::atomic<bool> finished{false};
  bool aborted = false;  // the printer's until it has been joined

  Session(std::filesystem::path status_file, const std::string& log_file)
      : log(*log_q, log_file), status(std::move(status_file), log) {}

  // The printer thread's body: shows what the run queues until `finished`, answers the
  // first interrupt with the window's stop line and the second, with the window's line of
  // its second Stop, by aborting the run.
  void print_until_finished(RunSupervisor& supervisor, const std::atomic<int>& interrupts) {
    bool stop_reported = false;
    while (!finished.load()) {
      print_queued(*log_q, *stat_q, summary, status);
      status.flush();
      if (!stop_reported && interrupts.load() >= 1) {
        stop_reported = true;
        log.write(STOP_REQUESTED_LINE);
      }
      if (!aborted && interrupts.load() >= 2) {
        aborted = true;
        log.write(STOP_NOW_LINE);
        supervisor.abort();
      }
      std::this_thread::sleep_for(PRINT_PERIOD);
    }
  }

  // Shows the rest of what the run queued, and the run's summary when it ran (`ran`),
  // and writes the status of its end.
  void close(const std::optional<std::string>& failure, bool ran) {
    print_queued(*log_q, *stat_q, summary, status);
    if (ran) {
      log.write(summary.text());
      print_queued(*log_q, *stat_q, summary, status);
    }
    status.end(failure);
    status.flush();
  }
};

RunOrder order_of(const RunnerParamsFile& file, RunnerJob job, const std::string& log_file,
                  Session& session, std::shared_ptr<StopFlag> stop) {
  RunOrder order;
  order.params = file.run;
  order.autorestart = job == RunnerJob::kRun && file.runner.auto_restart;
  order.restart_delay_sec = file.runner.restart_delay;
  order.log_file = log_file;
  order.attempt = job == RunnerJob::kRun ? real_attempt<run_worker_attempt>()
                                         : real_attempt<check_page_attempt>();
  order.log_q = session.log_q;
  order.stat_q = session.stat_q;
  order.stop_event = std::move(stop);
  return order;
}

}  // namespace

int run_supervised(const RunnerParamsFile& file, RunnerJob job, const std::string& log_file,
                   std::shared_ptr<StopFlag> stop, const std::atomic<int>& interrupts) {
  Session session(job == RunnerJob::kRun ? file.runner.status_file : std::string(), log_file);
  session.status.flush();
  std::optional<VirtualDisplay> display;  // outlives the run, whose browser it shows
  if (needs_virtual_display()) {
    try {
      display.emplace();
    } catch (const std::exception& e) {
      session.close(e.what(), false);
      std::cerr << e.what() << '\n';
      return 1;
    }
    session.log.write("[INFO] 没有可用的显示器，已启动虚拟显示 " + display->name());
  }
  RunSupervisor supervisor(order_of(file, job, log_file, session, std::move(stop)));
  std::thread printer([&] { session.print_until_finished(supervisor, interrupts); });
  const std::optional<std::string> failure = supervisor.run();
  session.finished.store(true);
  printer.join();
  session.close(failure, job == RunnerJob::kRun);
  if (session.aborted) return ABORTED_STATUS;
  if (failure) {
    std::cerr << *failure << '\n';
    return 1;
  }
  return 0;
}

}  // namespace marlowen
