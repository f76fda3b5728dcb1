// Saves a picture of the collection window for the documentation, over a small library
// made on the spot (painted pictures with prompts, one whose file is gone and one whose
// file is cut short).
// Usage: collection_snapshot OUTPUT.png   (under xvfb-run, or with QT_QPA_PLATFORM=offscreen)
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timestamps.h"
#include "library/library.h"
#include "panel/collection_window.h"

namespace {

namespace fs = std::filesystem;

constexpr int PICTURES = 40;
// Long enough for every thumbnail of the first screen to be made.
constexpr int THUMBNAILS_TIMEOUT_MS = 30'000;
// The tiles of the first screen at the window's size: three lines of nine.
constexpr int FIRST_SCREEN_TILES = 27;
const char* const PROMPTS[] = {"雨后的窗台上坐着一只橘猫，电影感", "海边的灯塔，黄昏，油画风格",
                               "赛博朋克城市夜景，霓虹灯", "水墨山水，远山近水",
                               "穿汉服的少女在花园里，动漫风格"};

// A 9:16 picture of gradients and a disc, its colours by `n`.
void paint_picture(const fs::path& file, int n) {
  QImage picture(540, 960, QImage::Format_RGB32);
  QPainter painter(&picture);
  QLinearGradient sky(0, 0, 0, 960);
  sky.setColorAt(0, QColor::fromHsv(n * 47 % 360, 120, 250));
  sky.setColorAt(1, QColor::fromHsv((n * 47 + 120) % 360, 200, 120));
  painter.fillRect(picture.rect(), sky);
  painter.setBrush(QColor::fromHsv((n * 47 + 200) % 360, 180, 240));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPoint(120 + n * 37 % 300, 300 + n * 53 % 400), 110, 110);
  painter.end();
  picture.save(QString::fromStdString(file.string()), "PNG");
}

void make_library(const fs::path& dir) {
  fs::create_directories(dir / "2026-12-15/r1");
  auto library = marlowen::PictureLibrary::open(dir);
  std::vector<marlowen::StoredPicture> rows;
  const std::time_t start = std::time(nullptr) - static_cast<std::time_t>(PICTURES) * 60;
  for (int n = 0; n < PICTURES; ++n) {
    marlowen::PictureRecord record;
    record.path = "2026-12-15/r1/picture_" + std::to_string(n) + ".png";
    paint_picture(dir / record.path, n);
    record.fingerprint = marlowen::Fingerprint(static_cast<uint64_t>(n + 1));
    record.width = 540;
    record.height = 960;
    record.png_bytes = static_cast<int64_t>(fs::file_size(dir / record.path));
    record.prompt = PROMPTS[n % std::size(PROMPTS)];
    rows.push_back(
        {0, record, marlowen::iso8601_local_time(start + static_cast<std::time_t>(n) * 60)});
  }
  library->add_existing(rows);
  fs::remove(dir / rows[PICTURES - 3].record.path);            // a file moved away: shown as such
  fs::resize_file(dir / rows[PICTURES - 6].record.path, 200);  // cut short: shown as broken
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: collection_snapshot OUTPUT.png\n");
    return 2;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("marlowen_collection_snapshot_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir / "cache").string()));
  QApplication qt(argc, argv);
  make_library(dir / "outputs");
  marlowen::Desktop desktop;
  auto* window = new marlowen::CollectionWindow(nullptr, dir / "outputs", "", desktop);
  window->resize(1000, 640);
  window->show();
  auto* grid = window->findChild<QListView*>("collection_grid");
  QDeadlineTimer deadline(THUMBNAILS_TIMEOUT_MS);
  const auto first_screen_shown = [&] {
    if (!window->settled()) return false;
    for (int row = 0; row < FIRST_SCREEN_TILES; ++row) {
      const QModelIndex index = grid->model()->index(row, 0);
      if (index.data(Qt::DecorationRole).value<QPixmap>().isNull() &&
          !index.data(marlowen::kMissingRole).toBool() &&
          !index.data(marlowen::kBrokenRole).toBool()) {
        return false;
      }
    }
    return true;
  };
  while (!first_screen_shown() && !deadline.hasExpired()) QTest::qWait(50);
  for (const int row : {1, 2, 4}) {
    grid->selectionModel()->select(grid->model()->index(row, 0), QItemSelectionModel::Select);
  }
  QTest::qWait(300);
  const bool saved = window->grab().save(QString::fromLocal8Bit(argv[1]));
  delete window;
  fs::remove_all(dir);
  return saved ? 0 : 1;
}
