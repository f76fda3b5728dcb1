// Saves a picture of the control panel for the documentation.
// Usage: panel_snapshot OUTPUT.png [CHAT_ADDRESS]
// With a chat address (the local test page's, say), it starts a run there with a round limit,
// ends the run's browser from outside once pictures have been saved, and takes the picture
// once the run has restarted by itself and saved more: the rounds bar goes on counting over
// the restart, and the gallery shows the pictures. Run it where "logs", "outputs" and the
// browser profile may be created.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <cstdio>
#include <string>

#include "browser/process.h"
#include "panel/gallery.h"
#include "panel/main_window.h"

namespace {
// Long enough for the window manager to map the window and for it to paint once.
constexpr int SETTLE_MS = 500;
// A run with a browser start and a first round on the local page takes seconds.
constexpr int RUN_TIMEOUT_MS = 90'000;
// Pictures saved before the browser is ended.
constexpr int64_t SAVED_BEFORE_CRASH = 3;
// Rounds counted after the restart before the picture is taken: one for each tab, so that
// the log still shows the restart above them.
constexpr int64_t ROUNDS_AFTER_RESTART = 2;
// The run's limit: more rounds than the run takes before the picture, so that the bar
// shows a run in progress.
constexpr const char* MAX_ROUNDS = "12";

void set_field(const marlowen::MainWindow& window, const char* name, const QString& text) {
  window.findChild<QLineEdit*>(name)->setText(text);
}

// Waits until `reached` holds or the deadline has passed; returns whether it holds.
template <typename Condition>
bool wait_until(const Condition& reached, const QDeadlineTimer& deadline) {
  while (!reached() && !deadline.hasExpired()) QTest::qWait(100);
  return reached();
}

// Kills the browsers this program started, as a crash would end them.
void kill_own_browsers() {
  for (const marlowen::browser::ProcessEntry& process : marlowen::browser::list_processes()) {
    if (process.parent == ::getpid() && process.command.find("chrom") != std::string::npos) {
      ::kill(process.pid, SIGKILL);
    }
  }
}

void run_over_a_restart(marlowen::MainWindow& window, const char* chat_address) {
  set_field(window, "var_start_url", QString::fromLocal8Bit(chat_address));
  set_field(window, "var_wait_after_submit", "4");
  set_field(window, "var_interval", "2");
  set_field(window, "var_concurrency", "2");
  set_field(window, "var_max_rounds", MAX_ROUNDS);
  set_field(window, "var_restart_delay", "1");
  QTest::mouseClick(window.findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  const QDeadlineTimer deadline(RUN_TIMEOUT_MS);
  if (!wait_until([&] { return window.total_saved() >= SAVED_BEFORE_CRASH; }, deadline)) return;
  kill_own_browsers();
  const int64_t rounds_at_crash = window.total_rounds();
  wait_until([&] { return window.total_rounds() >= rounds_at_crash + ROUNDS_AFTER_RESTART; },
             deadline);
}

// Scrolls the log so that the lines of the crash and the restart stand at its top.
void show_restart_in_log(const marlowen::MainWindow& window) {
  auto* log = window.findChild<QPlainTextEdit*>("txt_log");
  const QTextBlock crash = log->document()->find(QStringLiteral("[FATAL]")).block();
  // The line before the crash's says why the run failed.
  if (crash.isValid()) log->verticalScrollBar()->setValue(crash.blockNumber() - 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [CHAT_ADDRESS]\n", argv[0]);
    return 2;
  }
  QApplication qt(argc, argv);
  marlowen::MainWindow window({}, "panel_snapshot.ini");  // the defaults, not the user's settings
  window.show();
  QTest::qWait(SETTLE_MS);
  if (argc == 3) {
    run_over_a_restart(window, argv[2]);
    window.findChild<marlowen::Gallery*>("gallery")->wait_for_thumbnails();
    show_restart_in_log(window);
    QTest::qWait(SETTLE_MS);
  }
  const bool saved = window.grab().save(QString::fromLocal8Bit(argv[1]));
  window.wind_up();
  if (!saved) {
    std::fprintf(stderr, "panel_snapshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
