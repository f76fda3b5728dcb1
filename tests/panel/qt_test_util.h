// Helpers for tests that drive the window through Qt's event loop.
#pragma once

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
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

// As ensure_application, on Qt's offscreen platform with one 1920 × 1080 screen, so that
// windows open at the size they would on a common desktop and nothing is shown. Must come
// before the program's QApplication is made.
inline void ensure_offscreen_application(const char* name) {
  const std::filesystem::path config =
      std::filesystem::temp_directory_path() /
      ("marlowen_offscreen_" + std::to_string(QCoreApplication::applicationPid()) + ".json");
  std::ofstream(config) << R"({"screens": [{"name": "OffscreenScreen", "x": 0, "y": 0,)"
                        << R"( "width": 1920, "height": 1080, "logicalDpi": 96,)"
                        << R"( "logicalBaseDpi": 96, "dpr": 1}]})";
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.string().c_str());
  ensure_application(name);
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

// The child of `window` of type T named `name`, as the window names its fields. Throws
// std::logic_error when there is none, which fails the test that asked.
template <typename T>
T* child(const QObject& window, const char* name) {
  T* found = window.findChild<T*>(QString::fromUtf8(name));
  if (found == nullptr) throw std::logic_error(std::string("no child named ") + name);
  return found;
}

inline QLineEdit* entry(const QObject& w, const char* name) {
  return child<QLineEdit>(w, name);
}
inline QCheckBox* check(const QObject& w, const char* name) {
  return child<QCheckBox>(w, name);
}
inline QPushButton* button(const QObject& w, const char* name) {
  return child<QPushButton>(w, name);
}
inline QPlainTextEdit* text_box(const QObject& w, const char* name) {
  return child<QPlainTextEdit>(w, name);
}
inline QLabel* label(const QObject& w, const char* name) {
  return child<QLabel>(w, name);
}
inline QButtonGroup* button_group(const QObject& w, const char* name) {
  return child<QButtonGroup>(w, name);
}

}  // namespace marlowen::testing
