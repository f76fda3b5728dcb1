#include "supervised_run.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "common/notify_command.h"
#include "common/status_events.h"
#include "common/virtual_display.h"
#include "service_notifier.h"
#include "worker/run/worker.h"
#include "worker/run_log.h"
#include "worker/supervision/orphan_reaper.h"
#include "worker/supervision/page_check.h"
#include "worker/supervision/run_notices.h"
#include "worker/supervision/run_status_file.h"
#include "worker/supervision/run_summary.h"
#include "worker/supervision/run_supervisor.h"

namespace marlowen {
namespace {

// How often the printer thread empties the queues.
constexpr std::chrono::milliseconds PRINT_PERIOD{50};

// Prints the queued log lines, and the run's totals over its attempts whenever an attempt
// reports its own; takes every queued event into `summary`, `status` and `notices`. True
// when a tab became ready among them.
bool print_queued(LogQueue& log_q, StatQueue& stat_q, RunSummary& summary, RunStatusFile& status,
                  RunNotices& notices) {
  bool tab_ready = false;
  while (auto line = log_q.try_pop()) std::cout << *line << '\n';
  while (auto event = stat_q.try_pop()) {
    summary.count(*event);
    if (totals_of(*event) != nullptr) {
      std::cout << "[STAT] " << summary.rounds() << ' ' << summary.saved_total() << '\n';
    }
    tab_ready = tab_ready || std::holds_alternative<TabReady>(*event);
    status.take(*event);
    notices.take(*event);
  }
  std::cout.flush();
  return tab_ready;
}

// What the run is made of and how it is shown while it goes on. Made on the main thread;
// while the run goes on, the printer thread alone touches the status file and says the
// status to the service manager, and the run's thread alone feeds its watchdog and counts
// the beats that drive the status file's heartbeat.
struct Session {
  std::shared_ptr<LogQueue> log_q = std::make_shared<LogQueue>();
  std::shared_ptr<StatQueue> stat_q = std::make_shared<StatQueue>();
  RunLog log;
  RunSummary summary;  // the printer's until it has been joined
  RunStatusFile status;
  RunNotices notices;
  ServiceNotifier service;
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> beats{0};  // the run's loop has turned this often
  uint64_t beats_seen = 0;         // the printer's
  bool aborted = false;            // the printer's until it has been joined

  // `notify_command` is run at the notices of the run (empty: none).
  Session(std::filesystem::path status_file, const std::string& log_file,
          std::vector<std::string> notify_command)
      : log(*log_q, log_file),
        status(std::move(status_file), log),
        notices(std::move(notify_command), log_q, log_file, std::filesystem::current_path()) {}

  // Shows what the run queued meanwhile, in the file, on standard output and to the
  // service manager.
  void show_queued() {
    const bool tab_ready = print_queued(*log_q, *stat_q, summary, status, notices);
    if (const uint64_t seen = beats.load(); seen != beats_seen) {
      beats_seen = seen;
      status.beat();
    }
    status.flush();
    if (tab_ready) service.ready();  // after its line is out
    service.status(status.summary());
  }

  // The printer thread's body: shows what the run queues until `finished`, answers the
  // first interrupt with the window's stop line and the second, with the window's line of
  // its second Stop, by aborting the run.
  void print_until_finished(RunSupervisor& supervisor, const std::atomic<int>& interrupts) {
    bool stop_reported = false;
    while (!finished.load()) {
      show_queued();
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
  // writes the status of its end and sends its notice (`needs_person`: the page's wall
  // ended it), waiting for the notify commands under way.
  void close(const std::optional<std::string>& failure, bool ran, bool needs_person = false) {
    print_queued(*log_q, *stat_q, summary, status, notices);
    if (ran) {
      log.write(summary.text());
      print_queued(*log_q, *stat_q, summary, status, notices);
    }
    status.end(failure);
    status.flush();
    service.status(status.summary());
    notices.end(failure, needs_person);
    notices.wait(NOTIFY_COMMAND_TIMEOUT + 2 * NOTIFY_COMMAND_GRACE);
    print_queued(*log_q, *stat_q, summary, status, notices);  // a command's failure
  }
};

RunOrder order_of(const RunnerParamsFile& file, const PageProfile& profile, RunnerJob job,
                  const std::string& log_file, Session& session, std::shared_ptr<StopFlag> stop) {
  RunOrder order;
  order.params = file.run;
  order.autorestart = job == RunnerJob::kRun && file.runner.auto_restart;
  order.restart_delay_sec = file.runner.restart_delay;
  order.log_file = log_file;
  order.attempt =
      job == RunnerJob::kRun ? worker_attempts(profile) : real_attempt<check_page_attempt>();
  order.log_q = session.log_q;
  order.stat_q = session.stat_q;
  order.stop_event = std::move(stop);
  // The loop that does the work says that it turns, to the status file's heartbeat and to
  // a service manager's watchdog: neither hears of it from another thread.
  const Millis watchdog = session.service.watchdog_period();
  order.alive_period = watchdog.count() > 0 ? std::min<Millis>(watchdog, STATUS_BEAT_PERIOD)
                                            : Millis(STATUS_BEAT_PERIOD);
  order.alive = [&session, watchdog] {
    ++session.beats;
    if (watchdog.count() > 0) session.service.alive();
  };
  return order;
}

// "显示器 {name} 无法使用（{why}）": the display `given` names does not serve.
std::string refused_display_text(const GivenDisplay& given) {
  return "显示器 " + given.name + " 无法使用（" + given.refusal + "）";
}

// The line that says why the run shows its browser on the virtual display `name`: the
// environment named no display, or `given` does not serve.
std::string virtual_display_line(const GivenDisplay& given, const std::string& name) {
  if (given.name.empty()) return "[INFO] 没有可用的显示器，已启动虚拟显示 " + name;
  return "[WARN] " + refused_display_text(given) + "，已启动虚拟显示 " + name;
}

}  // namespace

int run_supervised(const RunnerParamsFile& file, const PageProfile& profile, RunnerJob job,
                   const std::string& log_file, std::shared_ptr<StopFlag> stop,
                   const std::atomic<int>& interrupts) {
  const bool run = job == RunnerJob::kRun;
  Session session(run ? file.runner.status_file : std::string(), log_file,
                  run ? file.run.notify_command : std::vector<std::string>());
  session.status.flush();
  if (run) {
    if (const std::optional<PromptPlan> plan = finished_plan(file.run)) {
      // Nothing to collect: no display, no browser.
      session.stat_q->push(plan->progress());
      session.log.write(plan_done_line(*plan));
      session.close(std::nullopt, false);
      session.service.ready();
      return 0;
    }
  }
  std::optional<VirtualDisplay> display;  // outlives the run, whose browser it shows
  const GivenDisplay given = check_given_display();
  if (given.name.empty() || !given.refusal.empty()) {
    try {
      display.emplace(std::filesystem::current_path());
    } catch (const VirtualDisplayError& e) {
      const std::string why =
          given.name.empty() ? e.what() : refused_display_text(given) + "；" + e.what();
      session.close(why, false);
      std::cerr << why << '\n';
      return e.lasting() ? INCURABLE_STATUS : FAILED_STATUS;
    }
    session.log.write(virtual_display_line(given, display->name()));
  }
  become_orphan_reaper();  // its thread starts after the display check's fork
  RunSupervisor supervisor(order_of(file, profile, job, log_file, session, std::move(stop)));
  std::thread printer([&] { session.print_until_finished(supervisor, interrupts); });
  const std::optional<std::string> failure = supervisor.run();
  session.finished.store(true);
  printer.join();
  session.close(failure, run, supervisor.ended_needing_person());
  if (session.aborted) return ABORTED_STATUS;
  if (failure) {
    std::cerr << *failure << '\n';
    if (supervisor.ended_needing_person()) return NEEDS_PERSON_STATUS;
    return supervisor.ended_incurably() ? INCURABLE_STATUS : FAILED_STATUS;
  }
  return session.summary.unwritten() > 0 ? PICTURES_NOT_WRITTEN_STATUS : 0;
}

}  // namespace marlowen
