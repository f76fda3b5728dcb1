// What marlowen-run tells the service manager that started it, in systemd's notify
// protocol: that it is ready, its status in one line, and that its event loop still
// turns (the watchdog). Started by anything else (no NOTIFY_SOCKET), it tells nothing.
#pragma once

#include <chrono>
#include <string>

namespace marlowen {

class ServiceNotifier {
 public:
  // Reads from the environment whether a service manager listens and whether it keeps a
  // watchdog. Never fails.
  ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // "READY=1": the run's first tab is ready. Said once; later calls do nothing. Called by
  // one thread (the runner's printer).
  void ready();
  // "STATUS={text}", when it differs from the text said last. Called by the same thread
  // as ready().
  void status(const std::string& text);
  // "WATCHDOG=1", unless said within the last watchdog_period(). Called by one thread
  // (the run's), at least every watchdog_period(). Never fails.
  void alive();
  // How often alive() is to be called: half the watchdog's timeout, so that one late call
  // is no missed one; zero when no watchdog is kept.
  std::chrono::milliseconds watchdog_period() const { return watchdog_period_; }

 private:
  std::chrono::milliseconds watchdog_period_{0};
  std::chrono::steady_clock::time_point alive_said_;  // the run's thread's
  bool ready_ = false;
  std::string status_;  // said last
};

}  // namespace marlowen
