// The common ground of the window's tests: stand-in attempts, a recording desktop, and
// the fixture that opens a MainWindow in a working folder of the test's own, on Qt's
// offscreen platform.
#pragma once

#include <gtest/gtest.h>

#include <QClipboard>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/library.h"
#include "panel/background_queue.h"
#include "panel/main_window.h"
#include "panel/qt_test_util.h"
#include "panel/qt_translations.h"
#include "worker/capture/picture_drought.h"
#include "worker/run/worker.h"
#include "worker/run_failure.h"
namespace marlowen {

namespace fs = std::filesystem;
using testing::button;
using testing::button_group;
using testing::check;
using testing::child;
using testing::entry;
using testing::label;
using testing::text_box;
using testing::wait_until;

// Long enough for a loaded machine, short enough to fail fast.
constexpr int EVENT_TIMEOUT_MS = 5'000;
// How often a stand-in attempt looks at its flags.
constexpr Millis FAKE_POLL{5};

// --- Stand-in attempts: run on the run thread instead of a real worker. ---

inline Task<void> run_until_stopped(LogQueue& log_q, StopFlag& stop_event) {
  log_q.push("[INFO] fake running");
  while (!stop_event.is_set()) co_await sleep_for(FAKE_POLL);
  log_q.push("[DONE] fake ended");
}

inline Task<void> fail_with(std::string text) {
  co_await sleep_for(Millis(0));
  throw std::runtime_error(text);
}

inline Task<void> end_at_once(LogQueue& log_q, std::string line) {
  log_q.push(std::move(line));
  co_return;
}

// Counts the attempts and keeps the record of the latest one; each attempt runs `body`
// with its number, from 1.
class FakeAttempts {
 public:
  using Body = std::function<Task<void>(int attempt, LogQueue&, StopFlag&, StatQueue&)>;
  explicit FakeAttempts(Body body) : body_(std::move(body)) {}

  AttemptFn fn() {
    return [this](const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
                  const fs::path&, RunProgress&) {
      {
        std::lock_guard lock(mutex_);
        params_ = params;
      }
      return body_(++started_, log_q, stop_event, stat_q);
    };
  }
  int started() const { return started_; }
  RunParams params() {
    std::lock_guard lock(mutex_);
    return params_;
  }

 private:
  Body body_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  RunParams params_;
};

// The window's dialogs and the desktop's programs replaced by recorders.
class RecordingDesktop final : public Desktop {
 public:
  struct Box {
    QString title;
    QString text;
  };
  std::vector<Box> errors;
  QString folder_to_choose;
  std::vector<QString> questions;  // asked by confirm, answered with `answer`
  bool answer = true;
  std::vector<QString> opened;
  QString open_failure;  // what open_externally answers: empty for success
  std::vector<std::pair<QString, QString>> notices;  // title and body, as notify was given them

  void show_error(QWidget*, const QString& title, const QString& text) override {
    errors.push_back({title, text});
  }
  QString ask_folder(QWidget*, const QString&) override { return folder_to_choose; }
  QString file_to_choose;
  QString ask_file(QWidget*, const QString&, const QString&, const QString&) override {
    return file_to_choose;
  }
  bool confirm(QWidget*, const QString& question) override {
    questions.push_back(question);
    return answer;
  }
  QString open_externally(const QString& path) override {
    opened.push_back(path);
    return open_failure;
  }
  void notify(const QString& title, const QString& body) override {
    notices.emplace_back(title, body);
  }
};

// Where the test windows remember their fields: the test's own working folder.
constexpr const char* SETTINGS_FILE = "settings.ini";

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_offscreen_application("panel_test"); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_dir_ = fs::temp_directory_path() /
                (std::string("marlowen_panel_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(work_dir_);
    fs::create_directories(work_dir_);
    previous_dir_ = fs::current_path();
    fs::current_path(work_dir_);
  }

  void TearDown() override {
    if (app) {
      EXPECT_TRUE(app->wind_up(std::chrono::milliseconds(EVENT_TIMEOUT_MS)));
    }
    app.reset();
    // A library read under way when the window closed still reads the folder.
    EXPECT_TRUE(wait_until([] { return background_threads_for_test() == 0; }, EVENT_TIMEOUT_MS));
    fs::current_path(previous_dir_);
    fs::remove_all(work_dir_);
  }

  MainWindow& open(FakeAttempts* fake = nullptr, const std::string& settings_file = SETTINGS_FILE) {
    app = make_window(fake ? fake->fn() : AttemptFn{}, settings_file);
    return *app;
  }

  // A window with a recording desktop, which `desktop` then points to.
  std::unique_ptr<MainWindow> make_window(AttemptFn attempt,
                                          const std::string& settings_file = SETTINGS_FILE) {
    auto recorder = std::make_unique<RecordingDesktop>();
    desktop = recorder.get();
    return std::make_unique<MainWindow>(std::move(attempt), QString::fromStdString(settings_file),
                                        std::move(recorder));
  }

  // The log file's lines without their stamps.
  std::vector<std::string> log_file_lines() const {
    std::ifstream in(app->log_file_path());
    std::vector<std::string> lines;
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "(no stamp) " + line);
    }
    return lines;
  }

  // The lines of the log view, without the summaries that end each run.
  QStringList log_lines() const {
    QStringList lines = text_box(*app, "txt_log")->toPlainText().split(u'\n');
    lines.removeIf([](const QString& line) { return line.startsWith(SUMMARY_START); });
    return lines;
  }
  QStringList summaries() const {
    return text_box(*app, "txt_log")->toPlainText().split(u'\n').filter(SUMMARY_START);
  }
  static constexpr const char16_t* SUMMARY_START = u"[DONE] 本次运行：";
  bool log_has(const QString& line) const { return log_lines().contains(line); }
  bool idle() const {
    return button(*app, "btn_start")->isEnabled() && !button(*app, "btn_stop")->isEnabled();
  }
  bool wait_idle() {
    return wait_until([this] { return idle(); }, EVENT_TIMEOUT_MS);
  }

  std::unique_ptr<MainWindow> app;
  RecordingDesktop* desktop = nullptr;  // app's
  fs::path work_dir_;
  fs::path previous_dir_;
};

// Writes a picture of `width` x `height` in `colour` as PNG to `path`.
inline void write_picture(const fs::path& path, int width, int height, Qt::GlobalColor colour) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(colour);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
}

// One picture of a library made by a test.
struct LibraryPicture {
  const char* path;  // relative to the library's folder
  const char* prompt;
  bool on_disk = true;  // written as a small PNG file; false: the user deleted it
};

// Records `pictures` in `folder`'s library in their order, as `index` would, each with
// `bytes_each` as its length.
inline void make_library(const fs::path& folder, const std::vector<LibraryPicture>& pictures,
                         int64_t bytes_each = 1024) {
  std::vector<StoredPicture> rows;
  for (const LibraryPicture& picture : pictures) {
    if (picture.on_disk) write_picture(folder / picture.path, 9, 16, Qt::darkCyan);
    PictureRecord record;
    record.path = picture.path;
    record.width = 9;
    record.height = 16;
    record.png_bytes = bytes_each;
    record.prompt = picture.prompt;
    rows.push_back({0, record, iso8601_local_time()});
  }
  PictureLibrary::open(folder)->add_existing(rows);
}

}  // namespace marlowen
