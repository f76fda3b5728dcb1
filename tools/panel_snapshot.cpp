// Saves a picture of the control panel for the documentation.
// Usage: panel_snapshot OUTPUT.png [CHAT_ADDRESS]
// With a chat address (the local test page's, say), it starts a run there and takes the
// picture in the middle of it, once pictures have been saved and the gallery shows them. Run it
// where "logs", "outputs" and the browser profile may be created.
#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <cstdio>

#include "panel/gallery.h"
#include "panel/main_window.h"

namespace {
// Long enough for the window manager to map the window and for it to paint once.
constexpr int SETTLE_MS = 500;
// A run with a browser start and a first round on the local page takes seconds.
constexpr int RUN_TIMEOUT_MS = 90'000;
// Pictures saved before the picture is taken.
constexpr int64_t SAVED_BEFORE_SNAPSHOT = 3;

void set_field(const marlowen::MainWindow& window, const char* name, const QString& text) {
  window.findChild<QLineEdit*>(name)->setText(text);
}

void run_until_pictures_saved(marlowen::MainWindow& window, const char* chat_address) {
  set_field(window, "var_start_url", QString::fromLocal8Bit(chat_address));
  set_field(window, "var_wait_after_submit", "4");
  set_field(window, "var_interval", "2");
  set_field(window, "var_concurrency", "2");
  QTest::mouseClick(window.findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  QDeadlineTimer deadline(RUN_TIMEOUT_MS);
  while (window.total_saved() < SAVED_BEFORE_SNAPSHOT && !deadline.hasExpired()) {
    QTest::qWait(100);
  }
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
    run_until_pictures_saved(window, argv[2]);
    window.findChild<marlowen::Gallery*>("gallery")->wait_for_thumbnails();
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
