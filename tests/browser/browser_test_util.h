// Small helpers shared by the driver's browser tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "browser/browser.h"
#include "common/event_loop.h"

namespace marlowen::testing {

// A bound that only catches a hang; how fast the driver is, the benches print.
inline constexpr Millis HANG_LIMIT{10'000};

// How a driver call ended.
struct Outcome {
  bool failed = false;
  bool timed_out = false;  // failed with a time-out
  std::string message;
  browser::ErrorKind kind = browser::ErrorKind::kFailed;  // when failed
};

// Runs `call` and reports how it ended instead of throwing.
inline Task<Outcome> outcome_of(Task<void> call) {
  try {
    co_await std::move(call);
  } catch (const browser::BrowserError& e) {
    co_return Outcome{true, e.kind() == browser::ErrorKind::kTimeout, e.what(), e.kind()};
  }
  co_return Outcome{};
}

// A fresh folder under the system's temporary folder; the caller removes it.
inline std::filesystem::path make_temp_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "marlowen-driver-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

// The switches the worker passes; tests run the browser as the program does.
inline browser::LaunchOptions test_launch_options(const std::filesystem::path& profile) {
  browser::LaunchOptions options;
  options.user_data_dir = profile;
  options.extra_args = {"--disable-blink-features=AutomationControlled"};
  return options;
}

}  // namespace marlowen::testing
