/*
 * Turns repeated calls into few sd_notify messages by remembering what was said last, so a polling
 * loop may call freely.
 */
#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace marlowen {

ServiceNotifier::ServiceNotifier() {
  uint64_t timeout_usec = 0;
  if (::sd_watchdog_enabled(0, &timeout_usec) > 0) {
    // A timeout of 30,000,000 µs becomes 30,000 ms, halved to 15,000 ms.
    watchdog_period_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::microseconds(timeout_usec)) /
                       2;
  }
}

void ServiceNotifier::ready() {
  if (ready_) return;
  ready_ = true;
  ::sd_notify(0, "READY=1");
}

void ServiceNotifier::status(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  ::sd_notify(0, ("STATUS=" + text).c_str());
}

void ServiceNotifier::alive() {
  const auto now = std::chrono::steady_clock::now();
  // With a zero period this never returns early, so run_supervised's callback skips alive() when
  // no watchdog is kept.
  if (now - alive_said_ < watchdog_period_) return;
  alive_said_ = now;
  ::sd_notify(0, "WATCHDOG=1");
}

}  // namespace marlowen
