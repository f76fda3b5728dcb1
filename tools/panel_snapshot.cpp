// Saves a picture of the control panel as it opens, for the documentation.
// Usage: panel_snapshot OUTPUT.png   (run it where a "logs" folder may be created)
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "panel/app.h"

namespace {
// Long enough for the window manager to map the window and for it to paint once.
constexpr int SETTLE_MS = 500;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  QApplication qt(argc, argv);
  marlowen::App window;
  window.show();
  QTest::qWait(SETTLE_MS);
  if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "panel_snapshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
