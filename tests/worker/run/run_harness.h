// Runs one worker attempt against the local chat page in a temporary working folder and
// collects what it reports. Shared by the tests of the worker's browser runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "common/event_loop.h"
#include "worker/page/page_profile.h"
#include "worker/run/worker.h"

namespace marlowen {

using Lines = std::vector<std::string>;

inline bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline size_t count_prefix(const Lines& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// How often the test reads the worker's log queue while a run goes on.
inline constexpr Millis LOG_POLL_PERIOD{20};
// Long enough that typing it takes well over the capture's start-up gate, so the local
// page's quick answers are not taken for responses of the page itself.
inline constexpr const char* PROMPT = "画一只在窗台上晒太阳的橘猫，竖版九比十六，高清细节";

// Runs one worker attempt in a temporary working folder, collecting its log lines.
class WorkerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_dir_ = std::filesystem::temp_directory_path() /
                ("worker_run_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(work_dir_);
    std::filesystem::create_directories(work_dir_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_dir_);
    params_.output_dir = "outputs";
    params_.wait_after_submit = 1;
    params_.interval = 0;
    params_.prompts = {PROMPT};
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(work_dir_);
  }

  // Runs the attempt to its end. `on_line` sees every line as it comes and may set the
  // stop flag. Returns the run's failure text, empty when it ended normally.
  std::string run(std::function<void(const std::string&)> on_line = {}) {
    return run_job(
        [this]() -> Task<void> {
          worker_ = std::make_unique<Worker>(params_, run_page_profile(params_.page_profile),
                                             log_q_, stop_, stat_q_, "logs/test.log");
          worker_->use_browser_executable(browser_executable_);
          if (resume_) worker_->wait_for_person(resume_);
          std::exception_ptr error;
          try {
            co_await worker_->run_async();
          } catch (...) {
            error = std::current_exception();
          }
          worker_->close();
          if (error) std::rethrow_exception(error);
        },
        std::move(on_line));
  }

  // An attempt other than a run's: a job without rounds (sign_in_attempt,
  // check_page_attempt).
  using Attempt = Task<void> (*)(const RunParams&, LogQueue&, StopFlag&, StatQueue&,
                                 const std::filesystem::path&, std::filesystem::path);
  // Runs `attempt` with the test's record as run() runs the worker.
  std::string run_attempt(Attempt attempt, std::function<void(const std::string&)> on_line = {}) {
    return run_job(
        [&]() -> Task<void> {
          co_await attempt(params_, log_q_, stop_, stat_q_, "logs/test.log", browser_executable_);
        },
        std::move(on_line));
  }

  // Runs `job` on an event loop of its own, collecting the log lines meanwhile.
  std::string run_job(std::function<Task<void>()> job,
                      std::function<void(const std::string&)> on_line) {
    std::string failure;
    EventLoop loop;
    bool finished = false;
    auto poll_log = [&]() -> Task<void> {
      while (!finished) {
        collect(on_line);
        co_await sleep_for(LOG_POLL_PERIOD);
      }
    };
    try {
      loop.run([&]() -> Task<void> {
        loop.scope().spawn(poll_log());
        std::exception_ptr error;
        try {
          co_await job();
        } catch (...) {
          error = std::current_exception();
        }
        finished = true;
        if (error) std::rethrow_exception(error);
      }());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    collect(on_line);
    return failure;
  }

  void collect(const std::function<void(const std::string&)>& on_line) {
    while (auto line = log_q_.try_pop()) {
      lines_.push_back(*line);
      if (on_line) on_line(*line);
    }
  }

  std::vector<Totals> stats() {
    std::vector<Totals> seen;
    while (auto event = stat_q_.try_pop()) {
      if (const Totals* totals = totals_of(*event)) seen.push_back(*totals);
    }
    return seen;
  }

  // "[ROUND n label] 提示词：prompt" lines as (n, label, prompt).
  std::vector<std::tuple<int, std::string, std::string>> round_headers() {
    static const std::regex header(R"(\n\[ROUND (\d+) (p\d+)\] 提示词：(.*))");
    std::vector<std::tuple<int, std::string, std::string>> found;
    for (const auto& line : lines_) {
      std::smatch m;
      if (std::regex_match(line, m, header)) found.emplace_back(std::stoi(m[1]), m[2], m[3]);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::filesystem::path work_dir_, old_cwd_;
  RunParams params_;
  std::filesystem::path browser_executable_;  // empty: the usual browser
  // Set: the run waits for a person when the page wants one, as the window's does; null:
  // it ends, as the headless runner's does.
  std::shared_ptr<ResumeRequests> resume_;
  LogQueue log_q_;
  StatQueue stat_q_;
  StopFlag stop_;
  std::unique_ptr<Worker> worker_;
  Lines lines_;
};

}  // namespace marlowen
