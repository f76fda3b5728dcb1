// Measures the collection window at scale: a library of PICTURES rows (100,000 by
// default), each with a file of its own (hard links of one 360 x 640 picture, so that
// every tile makes its thumbnail), is opened in the window offscreen, searched for a
// two-character substring, and scrolled from top to bottom.
//
//   collection_bench [PICTURES]
//
// Prints the time from the window's creation to its grid showing the catalog, the time of
// the library's search for two characters (and until the grid shows the result), and the
// longest stall of the GUI thread while the grid is scrolled a page at a time to the
// bottom (a timer that wants to fire every millisecond measures it, as wall time and as
// the GUI thread's own processor time in it). The machines that run this are shared: the
// goals are checked on processor time. Exits with 1 when a goal is missed.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timestamps.h"
#include "library/library.h"
#include "panel/collection_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t DEFAULT_PICTURES = 100'000;
constexpr size_t MAKE_BATCH = 20'000;
// Files that are hard links of one picture: well below a file system's limit of links.
constexpr int64_t LINKS_PER_FILE = 10'000;
// The goals at 100,000 pictures.
constexpr double OPEN_GOAL_MS = 1000;
constexpr double SEARCH_GOAL_MS = 100;
constexpr double STALL_GOAL_MS = 50;
// Gives up on a step that does not end within this time.
constexpr int STEP_TIMEOUT_MS = 120'000;
// Prompts people give: a few dozen themes with their variations.
const char* const THEMES[] = {
    "一只橘猫坐在雨后的窗台上", "海边的灯塔，黄昏", "赛博朋克城市夜景",   "水墨山水，远山近水",
    "穿汉服的少女在花园里",     "雪山下的小木屋",   "未来感的机器人肖像", "秋天的银杏大道"};
const char* const STYLES[] = {"电影感", "油画风格", "动漫风格", "写实摄影", "水彩"};

// Processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A picture file of its own, its colour by `n`; returns its length.
int64_t make_original(const fs::path& file, int64_t n) {
  QImage picture(360, 640, QImage::Format_RGB32);
  picture.fill(QColor::fromHsv(static_cast<int>(n * 37 % 360), 160, 200));
  picture.save(QString::fromStdString(file.string()), "PNG");
  return static_cast<int64_t>(fs::file_size(file));
}

// Processor time of the whole program (every thread), in milliseconds.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void make_library(const fs::path& dir, int64_t pictures) {
  fs::create_directories(dir / "files");
  auto library = marlowen::PictureLibrary::open(dir);
  int64_t png_bytes = 0;
  std::vector<marlowen::StoredPicture> batch;
  const std::time_t start = std::time(nullptr) - pictures;
  for (int64_t i = 0; i < pictures; ++i) {
    marlowen::PictureRecord record;
    const fs::path original = dir / ("original_" + std::to_string(i / LINKS_PER_FILE) + ".png");
    if (i % LINKS_PER_FILE == 0) png_bytes = make_original(original, i / LINKS_PER_FILE);
    record.path = "files/" + std::to_string(i) + ".png";
    fs::create_hard_link(original, dir / record.path);
    record.fingerprint = marlowen::Fingerprint(static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15);
    record.width = 360;
    record.height = 640;
    record.png_bytes = png_bytes;
    record.prompt = std::string(THEMES[i % std::size(THEMES)]) + "，" +
                    STYLES[(i / std::size(THEMES)) % std::size(STYLES)] + "，第 " +
                    std::to_string(i % 997) + " 张";
    batch.push_back({0, std::move(record), marlowen::iso8601_local_time(start + i)});
    if (batch.size() == MAKE_BATCH) {
      library->add_existing(batch);
      batch.clear();
    }
  }
  library->add_existing(batch);
}

// Runs Qt's events until `done` holds; false when it does not within STEP_TIMEOUT_MS.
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

}  // namespace

int main(int argc, char** argv) {
  const int64_t pictures = argc > 1 ? std::atoll(argv[1]) : DEFAULT_PICTURES;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const fs::path dir =
      fs::temp_directory_path() / ("marlowen_collection_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  QApplication qt(argc, argv);
  make_library(dir / "out", pictures);
  marlowen::Desktop desktop;

  QElapsedTimer open_time;
  open_time.start();
  const double open_cpu_before = process_cpu_ms();
  auto* window = new marlowen::CollectionWindow(nullptr, dir / "out", "", desktop);
  window->show();
  bool ok = run_until([&] { return window->settled(); });
  const double open_ms = static_cast<double>(open_time.elapsed());
  const double open_cpu_ms = process_cpu_ms() - open_cpu_before;
  auto* grid = window->findChild<QListView*>("collection_grid");
  ok = ok && grid->model()->rowCount() == pictures;

  auto library = marlowen::PictureLibrary::open_existing(dir / "out");
  QElapsedTimer catalog_time;
  catalog_time.start();
  double cpu_before = thread_cpu_ms();
  const size_t catalog_rows = library->catalog().size();
  const double catalog_ms = static_cast<double>(catalog_time.nsecsElapsed()) / 1e6;
  const double catalog_cpu_ms = thread_cpu_ms() - cpu_before;
  QElapsedTimer search_time;
  search_time.start();
  cpu_before = thread_cpu_ms();
  const size_t found = library->prompt_matches("灯塔").size();
  const double search_ms = static_cast<double>(search_time.nsecsElapsed()) / 1e6;
  const double search_cpu_ms = thread_cpu_ms() - cpu_before;
  library.reset();
  QElapsedTimer shown_time;
  shown_time.start();
  QInputMethodEvent typing;
  typing.setCommitString(QStringLiteral("灯塔"));
  QApplication::sendEvent(window->findChild<QLineEdit*>("txt_search"), &typing);
  QMetaObject::invokeMethod(window->findChild<QLineEdit*>("txt_search"), "returnPressed");
  ok = ok && run_until([&] {
         return window->settled() && grid->model()->rowCount() == static_cast<int>(found);
       });
  const double shown_ms = static_cast<double>(shown_time.elapsed());
  window->findChild<QLineEdit*>("txt_search")->clear();
  ok = ok && run_until([&] { return window->settled() && grid->model()->rowCount() == pictures; });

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
  QScrollBar* bar = grid->verticalScrollBar();
  QElapsedTimer scroll_time;
  scroll_time.start();
  since_tick.start();
  cpu_at_tick = thread_cpu_ms();
  ticker.start(1);
  int pages = 0;
  while (bar->value() < bar->maximum()) {
    bar->setValue(bar->value() + bar->pageStep());
    ++pages;
    QElapsedTimer page;  // a page shown for a moment, as a scrolling eye sees it
    page.start();
    while (page.elapsed() < 16) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ticker.stop();
  const double scroll_s = static_cast<double>(scroll_time.elapsed()) / 1e3;

  std::printf("library: %lld pictures\n", static_cast<long long>(pictures));
  std::printf(
      "open in the collection window (library opened, catalog read, grid shown): %.0f ms, "
      "%.0f ms processor (goal %.0f)\n",
      open_ms, open_cpu_ms, OPEN_GOAL_MS);
  std::printf("  of which the catalog's read: %.0f ms, %.0f ms processor, %zu rows\n", catalog_ms,
              catalog_cpu_ms, catalog_rows);
  std::printf(
      "two-character search \"灯塔\": %.1f ms in the library (%.1f ms processor), %zu "
      "found; %.0f ms until the grid shows them (goal %.0f ms for the search)\n",
      search_ms, search_cpu_ms, found, shown_ms, SEARCH_GOAL_MS);
  std::printf(
      "scrolling top to bottom, %d pages in %.1f s: longest GUI-thread stall %lld ms "
      "wall, of which the GUI thread was busy %.1f ms (goal %.0f ms)\n",
      pages, scroll_s, static_cast<long long>(longest_stall_ms), longest_busy_ms, STALL_GOAL_MS);
  delete window;
  fs::remove_all(dir);
  // Checked on processor time where the machine's other processes would count otherwise.
  const bool goals = open_cpu_ms < OPEN_GOAL_MS && search_cpu_ms < SEARCH_GOAL_MS &&
                     longest_busy_ms < STALL_GOAL_MS;
  if (!ok) std::printf("a step did not end\n");
  return ok && goals ? 0 : 1;
}
