// The program `marlowen`: opens the control panel and runs until it is closed.
#include <QApplication>
#include <cstdlib>

#include "panel/app.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  marlowen::load_qt_translations(qt);
  marlowen::App window;
  window.show();
  const int status = qt.exec();
  // A run thread that has not wound up within the bound must not hold the program, nor
  // watch global objects being destroyed under it.
  if (!window.wind_up()) std::quick_exit(status);
  return status;
}
