// The window under a burst of saves: a stand-in run reports SAVES new 1080 x 1920
// pictures (20 by default) with their log lines while the gallery makes their
// thumbnails, and a timer on the GUI thread that wants to fire every millisecond measures
// how long the thread was busy at a time. Prints the longest stall, and the time from the
// first save to the last thumbnail shown.
// Usage: panel_stall_bench [SAVES]   (runs offscreen; no display needed)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/gallery.h"
#include "panel/main_window.h"

namespace {

namespace fs = std::filesystem;
using marlowen::Millis;

// The pictures the worker saves: full-size 9:16 files of a realistic weight.
constexpr int PICTURE_WIDTH = 1080;
constexpr int PICTURE_HEIGHT = 1920;
// Log lines the worker writes per saved picture (its round's lines included).
constexpr int LINES_PER_SAVE = 50;
// The pace of the burst: a save every few milliseconds, as when a page delivers a batch.
constexpr Millis SAVE_SPACING{20};
// Gives up when the burst is not shown within this time.
constexpr int BURST_TIMEOUT_MS = 120'000;

std::vector<fs::path> make_pictures(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    QImage picture(PICTURE_WIDTH, PICTURE_HEIGHT, QImage::Format_RGB32);
    QRandomGenerator random(static_cast<quint32>(i + 1));
    for (int y = 0; y < PICTURE_HEIGHT; ++y) {
      auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
      for (int x = 0; x < PICTURE_WIDTH; ++x) row[x] = random.generate() | 0xff000000u;
    }
    paths.push_back(dir / ("picture_" + std::to_string(i) + ".png"));
    picture.save(QString::fromStdString(paths.back().string()), "PNG");
  }
  return paths;
}

marlowen::Task<void> burst(const std::vector<fs::path>& paths, marlowen::LogQueue& log_q,
                           marlowen::StatQueue& stat_q) {
  for (size_t i = 0; i < paths.size(); ++i) {
    for (int line = 0; line < LINES_PER_SAVE; ++line) {
      log_q.push("[INFO p1] burst line " + std::to_string(line) + " of picture " +
                 std::to_string(i));
    }
    log_q.push("[SAVED r1 p1] " + paths[i].string());
    stat_q.push(marlowen::PictureSaved{paths[i], false, "p1", 1, PICTURE_WIDTH, PICTURE_HEIGHT});
    co_await marlowen::sleep_for(SAVE_SPACING);
  }
}

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool every_thumbnail_shown(const marlowen::Gallery& gallery, int count) {
  if (gallery.count() < count) return false;
  for (int row = 0; row < gallery.count(); ++row) {
    if (gallery.item(row)->icon().isNull()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 20;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);
  const fs::path dir = fs::temp_directory_path() / "marlowen_panel_stall_bench";
  fs::remove_all(dir);
  const std::vector<fs::path> paths = make_pictures(dir / "pictures", saves);
  fs::current_path(dir);

  marlowen::MainWindow window(
      [&paths](const marlowen::RunParams&, marlowen::LogQueue& log_q, marlowen::StopFlag&,
               marlowen::StatQueue& stat_q, const fs::path&,
               marlowen::RunProgress&) { return burst(paths, log_q, stat_q); },
      QString::fromStdString((dir / "settings.ini").string()));
  window.show();
  auto* gallery = window.findChild<marlowen::Gallery*>("gallery");

  // The wall time between two ticks, and the processor time the GUI thread spent in it:
  // on a loaded machine the first also counts the time other processes had the core.
  QElapsedTimer since_tick;
  qint64 longest_stall_ms = 0;
  double longest_busy_ms = 0;
  double cpu_at_tick = thread_cpu_ms();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_stall_ms = std::max(longest_stall_ms, since_tick.restart());
    const double cpu = thread_cpu_ms();
    longest_busy_ms = std::max(longest_busy_ms, cpu - cpu_at_tick);
    cpu_at_tick = cpu;
  });
  QElapsedTimer settle;  // the window's first layout and paint are not the burst's
  settle.start();
  while (settle.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QElapsedTimer burst_time;
  burst_time.start();
  since_tick.start();
  cpu_at_tick = thread_cpu_ms();
  ticker.start(1);
  window.findChild<QPushButton*>("btn_start")->click();
  QElapsedTimer deadline;
  deadline.start();
  while (!every_thumbnail_shown(*gallery, saves) && deadline.elapsed() < BURST_TIMEOUT_MS) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ticker.stop();
  const bool shown = every_thumbnail_shown(*gallery, saves);
  std::printf("saves: %d pictures of %d x %d, %d log lines each\n", saves, PICTURE_WIDTH,
              PICTURE_HEIGHT, LINES_PER_SAVE);
  std::printf("longest GUI-thread stall: %lld ms wall, of which the GUI thread was busy %.1f ms\n",
              static_cast<long long>(longest_stall_ms), longest_busy_ms);
  std::printf("first save to last thumbnail: %lld ms%s\n",
              static_cast<long long>(burst_time.elapsed()), shown ? "" : " (not all shown)");
  window.wind_up();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return shown ? 0 : 1;
}
