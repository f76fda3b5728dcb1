// Measures how the collection window's thumbnails keep up with a person browsing: a library
// of PICTURES rows (20,000 by default), each with a file of its own (hard links of a few
// 360 x 640 pictures, so that every tile makes its thumbnail) and an empty thumbnail cache,
// is opened in a window of about 40 tiles in view, offscreen.
//
//   collection_thumbnails_bench [PICTURES]
//
// Prints the time until every tile of the first screen shows its thumbnail (and the order
// they came in: the top left, newest, should come first); the share of the tiles in view
// still grey while the wheel turns a notch every WHEEL_STEP for WHEEL_TIME; and the
// program's resident memory after THUMBNAILS_BROWSED thumbnails were shown and after the
// window is closed.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QWheelEvent>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/timestamps.h"
#include "library/library.h"
#include "panel/collection_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t DEFAULT_PICTURES = 20'000;
constexpr size_t MAKE_BATCH = 5'000;
// Pictures of distinct colours the files are links of.
constexpr int64_t ORIGINALS = 16;
// A window of 8 × 5 tiles in view, with its rows of controls.
constexpr int WINDOW_WIDTH = 8 * 98 + 60;
constexpr int WINDOW_HEIGHT = 5 * 168 + 170;
// The wheel: a notch every WHEEL_STEP for WHEEL_TIME, as a person skims.
constexpr std::chrono::milliseconds WHEEL_STEP{50};
constexpr std::chrono::milliseconds WHEEL_TIME{10'000};
constexpr int THUMBNAILS_BROWSED = 3000;
// Gives up on a step that does not end within this time.
constexpr int STEP_TIMEOUT_MS = 300'000;

int64_t make_original(const fs::path& file, int64_t n) {
  QImage picture(360, 640, QImage::Format_RGB32);
  picture.fill(QColor::fromHsv(static_cast<int>(n * 37 % 360), 160, 200));
  picture.save(QString::fromStdString(file.string()), "PNG");
  return static_cast<int64_t>(fs::file_size(file));
}

void make_library(const fs::path& dir, int64_t pictures) {
  fs::create_directories(dir / "files");
  std::vector<int64_t> bytes;
  for (int64_t n = 0; n < ORIGINALS; ++n) {
    bytes.push_back(make_original(dir / ("original_" + std::to_string(n) + ".png"), n));
  }
  auto library = marlowen::PictureLibrary::open(dir);
  std::vector<marlowen::StoredPicture> batch;
  const std::time_t start = std::time(nullptr) - pictures;
  for (int64_t i = 0; i < pictures; ++i) {
    marlowen::PictureRecord record;
    record.path = "files/" + std::to_string(i) + ".png";
    fs::create_hard_link(dir / ("original_" + std::to_string(i % ORIGINALS) + ".png"),
                         dir / record.path);
    record.fingerprint = marlowen::Fingerprint(static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15);
    record.width = 360;
    record.height = 640;
    record.png_bytes = bytes[static_cast<size_t>(i % ORIGINALS)];
    record.prompt = "第 " + std::to_string(i) + " 张";
    batch.push_back({0, std::move(record), marlowen::iso8601_local_time(start + i)});
    if (batch.size() == MAKE_BATCH) {
      library->add_existing(batch);
      batch.clear();
    }
  }
  library->add_existing(batch);
}

// The program's resident memory, in megabytes.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

template <typename F>
bool run_until(F done) {
  QElapsedTimer deadline;
  deadline.start();
  while (!done()) {
    if (deadline.elapsed() > STEP_TIMEOUT_MS) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void run_for(std::chrono::milliseconds time) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < time.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The tiles in view of `grid` and those of them that show a thumbnail.
struct InView {
  std::vector<int> rows;
  std::vector<int> shown;
};

InView tiles_in_view(const QListView* grid) {
  InView in_view;
  const QRect view = grid->viewport()->rect();
  const QAbstractItemModel* model = grid->model();
  const QModelIndex top = grid->indexAt(QPoint(grid->gridSize().width() / 2, 8));
  const int from = std::max(0, (top.isValid() ? top.row() : 0) - 20);
  for (int row = from; row < model->rowCount(); ++row) {
    const QRect tile = grid->visualRect(model->index(row, 0));
    if (tile.top() > view.bottom()) break;
    if (!tile.intersects(view)) continue;
    in_view.rows.push_back(row);
    if (model->index(row, 0).data(Qt::DecorationRole).isValid()) in_view.shown.push_back(row);
  }
  return in_view;
}

void turn_wheel(QListView* grid) {
  const QPoint at = grid->viewport()->rect().center();
  QWheelEvent notch(at, grid->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(grid->viewport(), &notch);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t pictures = argc > 1 ? std::atoll(argv[1]) : DEFAULT_PICTURES;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const fs::path dir = fs::temp_directory_path() /
                       ("marlowen_collection_thumbnails_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  QApplication qt(argc, argv);
  make_library(dir / "out", pictures);
  marlowen::Desktop desktop;
  const double before_mb = resident_mb();

  QElapsedTimer open_time;
  open_time.start();
  auto* window = new marlowen::CollectionWindow(nullptr, dir / "out", "", desktop);
  window->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  window->show();
  auto* grid = window->findChild<QListView*>("collection_grid");
  bool ok = run_until([&] { return window->settled() && grid->model()->rowCount() == pictures; });
  std::vector<int> arrival;  // the tiles of the first screen in the order they showed
  const std::vector<int> first_screen = tiles_in_view(grid).rows;
  ok = ok && run_until([&] {
         for (const int row : tiles_in_view(grid).shown) {
           if (std::find(arrival.begin(), arrival.end(), row) == arrival.end()) {
             arrival.push_back(row);
           }
         }
         return arrival.size() >= first_screen.size();
       });
  const double cold_ms = static_cast<double>(open_time.elapsed());

  size_t samples = 0;
  size_t in_view = 0;
  size_t grey = 0;
  std::set<int> browsed(arrival.begin(), arrival.end());
  QElapsedTimer wheel_time;
  wheel_time.start();
  while (wheel_time.elapsed() < WHEEL_TIME.count()) {
    turn_wheel(grid);
    run_for(WHEEL_STEP);
    const InView now = tiles_in_view(grid);
    ++samples;
    in_view += now.rows.size();
    grey += now.rows.size() - now.shown.size();
    browsed.insert(now.shown.begin(), now.shown.end());
  }
  const int wheel_rows = grid->verticalScrollBar()->value();

  // On a page at a time, each page until its thumbnails show.
  QScrollBar* bar = grid->verticalScrollBar();
  while (ok && static_cast<int>(browsed.size()) < THUMBNAILS_BROWSED &&
         bar->value() < bar->maximum()) {
    bar->setValue(bar->value() + bar->pageStep());
    ok = run_until([&] {
      const InView now = tiles_in_view(grid);
      return now.shown.size() == now.rows.size();
    });
    const InView now = tiles_in_view(grid);
    browsed.insert(now.shown.begin(), now.shown.end());
  }
  const double browsed_mb = resident_mb();
  window->close();
  delete window;
  run_for(std::chrono::milliseconds(500));
  const double closed_mb = resident_mb();

  std::printf("library: %lld pictures, %zu tiles in view\n", static_cast<long long>(pictures),
              first_screen.size());
  std::printf("cold first screen: %.0f ms until every tile in view shows its thumbnail\n", cold_ms);
  std::printf("  order they came in (tile numbers, 0 = top left, newest):");
  for (const int row : arrival) std::printf(" %d", row);
  std::printf("\n");
  std::printf(
      "wheel for %.0f s, a notch every %lld ms (scrolled to %d): %.0f %% of the tiles in view "
      "grey (%zu of %zu over %zu samples)\n",
      static_cast<double>(WHEEL_TIME.count()) / 1e3, static_cast<long long>(WHEEL_STEP.count()),
      wheel_rows,
      in_view > 0 ? 100.0 * static_cast<double>(grey) / static_cast<double>(in_view) : 0.0, grey,
      in_view, samples);
  std::printf(
      "resident memory: %.0f MB before the window, %.0f MB after %zu thumbnails shown, %.0f MB "
      "after closing it\n",
      before_mb, browsed_mb, browsed.size(), closed_mb);
  fs::remove_all(dir);
  if (!ok) std::printf("a step did not end\n");
  return ok ? 0 : 1;
}
