// Helpers for tests that drive the window through Qt's event loop.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <functional>
#include <string>

namespace marlowen::testing {

// Makes the test program's QApplication, called `name`, unless one exists. It lives to
// the end of the program, as Qt wants.
inline void ensure_application(const char* name) {
  static std::string app_name = name;
  static int argc = 1;
  static char* argv[] = {app_name.data(), nullptr};
  if (QApplication::instance() == nullptr) new QApplication(argc, argv);
}

// Runs Qt's events until `condition` holds. False when it does not within `timeout_ms`.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  QDeadlineTimer deadline(timeout_ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace marlowen::testing
