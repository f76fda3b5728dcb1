// run-worker: runs one attempt of the worker without the window, for tests, soak runs,
// benchmarks and debugging.
//
//   run-worker PARAMS.json LOG_FILE
//
// PARAMS.json holds an object whose keys are the run parameters' names (start_url,
// output_dir, wait_after_submit, interval, max_rounds, max_save_per_round, concurrency,
// mode, prompts, enable_916, require_916_portrait, enable_43, aspect_tol); missing keys
// keep their defaults. Every log line is printed to standard output as it is made, every
// totals pair as "[STAT] <rounds> <saved>". Ctrl-C (or SIGTERM) sets the stop flag.
// Exit status: 0 when the attempt ended normally, 1 when it failed (the failure's text
// on standard error), 2 for bad arguments.
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/event_loop.h"
#include "common/sync_queue.h"
#include "worker/run_params.h"
#include "worker/worker.h"

namespace {

using marlowen::RunParams;
namespace json = boost::json;

// How often the printer thread empties the queues.
constexpr std::chrono::milliseconds kPrintPeriod{50};

marlowen::StopFlag g_stop;

void on_signal(int) {
  g_stop.set();
}

template <typename T>
void read_key(const json::object& obj, const char* key, T& field) {
  if (const auto* value = obj.if_contains(key)) field = json::value_to<T>(*value);
}

RunParams read_params(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const json::object obj = json::parse(text.str()).as_object();
  RunParams p;
  read_key(obj, "start_url", p.start_url);
  read_key(obj, "output_dir", p.output_dir);
  read_key(obj, "wait_after_submit", p.wait_after_submit);
  read_key(obj, "interval", p.interval);
  read_key(obj, "max_rounds", p.max_rounds);
  read_key(obj, "max_save_per_round", p.max_save_per_round);
  read_key(obj, "concurrency", p.concurrency);
  read_key(obj, "mode", p.mode);
  read_key(obj, "prompts", p.prompts);
  read_key(obj, "enable_916", p.enable_916);
  read_key(obj, "require_916_portrait", p.require_916_portrait);
  read_key(obj, "enable_43", p.enable_43);
  read_key(obj, "aspect_tol", p.aspect_tol);
  return p;
}

void print_queued(marlowen::LogQueue& log_q, marlowen::StatQueue& stat_q) {
  while (auto line = log_q.try_pop()) std::cout << *line << '\n';
  while (auto event = stat_q.try_pop()) {
    if (const marlowen::Totals* totals = marlowen::totals_of(*event)) {
      std::cout << "[STAT] " << totals->first << ' ' << totals->second << '\n';
    }
  }
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: run-worker PARAMS.json LOG_FILE\n";
    return 2;
  }
  RunParams params;
  try {
    params = read_params(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "run-worker: bad parameters: " << e.what() << '\n';
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  marlowen::LogQueue log_q;
  marlowen::StatQueue stat_q;
  std::atomic<bool> finished{false};
  std::thread printer([&] {
    while (!finished.load()) {
      print_queued(log_q, stat_q);
      std::this_thread::sleep_for(kPrintPeriod);
    }
  });

  std::string failure;
  try {
    marlowen::EventLoop loop;
    loop.run(marlowen::run_worker_attempt(params, log_q, g_stop, stat_q, argv[2]));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  finished.store(true);
  printer.join();
  print_queued(log_q, stat_q);
  if (!failure.empty()) {
    std::cerr << failure << '\n';
    return 1;
  }
  return 0;
}
