// The collection window on a small screen as X shows it: a virtual X server of 1280 × 720,
// which the fixture starts. The window opens within the screen with every control inside
// it, the export's progress included, and is narrow enough to stand beside the main window
// on a screen 1280 pixels wide.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QListView>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <future>

#include "common/fs.h"
#include "common/virtual_display.h"
#include "library/library.h"
#include "panel/background_queue.h"
#include "panel/collection_window.h"
#include "panel/main_window.h"
#include "panel/qt_test_util.h"
#include "support/test_pictures.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libxcb\nleak:libX11\n";
}

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::button;
using testing::wait_until;

// The small screen of a laptop, as Xvfb's -screen names it.
constexpr const char* SMALL_SCREEN = "1280x720x24";
constexpr QSize SMALL_SCREEN_SIZE(1280, 720);
// Long enough for a loaded machine, short enough to fail fast.
constexpr int EVENT_TIMEOUT_MS = 10'000;
// The controls that must be in reach, by object name.
const char* const CONTROLS[] = {
    "txt_search",           "date_since", "date_until",      "cmb_shape",         "spin_min_side",
    "btn_refresh",          "lbl_count",  "collection_grid", "btn_select_all",    "cmb_layout",
    "chk_strip_provenance", "btn_export", "export_progress", "btn_cancel_export",
};

class RecordingDesktop final : public Desktop {
 public:
  QString export_folder;
  QString ask_export_folder(QWidget*, const QString&) override { return export_folder; }
  void show_error(QWidget*, const QString&, const QString&) override {}
};

class CollectionScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string folder = (fs::temp_directory_path() / "collection-screen-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    display_ = new VirtualDisplay(folder_, SMALL_SCREEN);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((folder_ / "cache").string()));
    static int argc = 1;
    static char name[] = "collection_screen_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(wait_until([] { return background_threads_for_test() == 0; }, EVENT_TIMEOUT_MS));
    delete app_;
    delete display_;  // after the last window: Qt's connection goes first
    fs::remove_all(folder_);
  }

  static fs::path folder_;
  static VirtualDisplay* display_;
  static QApplication* app_;
};
fs::path CollectionScreenTest::folder_;
VirtualDisplay* CollectionScreenTest::display_ = nullptr;
QApplication* CollectionScreenTest::app_ = nullptr;

// Where `widget` is on the screen.
QRect on_screen(const QWidget* widget) {
  return {widget->mapToGlobal(QPoint(0, 0)), widget->size()};
}

TEST_F(CollectionScreenTest, OpensWithinASmallScreenWithEveryControlInReach) {
  const fs::path out = folder_ / "out";
  {
    auto library = PictureLibrary::open(out);
    std::vector<StoredPicture> rows;
    for (const char* path : {"r1/a.png", "r1/b.png"}) {
      const std::string png = testing::make_png(90, 160, 0x1234);
      fs::create_directories((out / path).parent_path());
      write_file_atomically(out / path, png);
      PictureRecord record;
      record.path = path;
      record.width = 90;
      record.height = 160;
      record.png_bytes = static_cast<int64_t>(png.size());
      rows.push_back({0, record, "2026-12-15T10:00:00+08:00"});
    }
    library->add_existing(rows);
  }
  RecordingDesktop desktop;
  QPointer<CollectionWindow> window = new CollectionWindow(nullptr, out, "", desktop);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(wait_until([&] { return window->settled(); }, EVENT_TIMEOUT_MS));
  const QRect free = window->screen()->availableGeometry();
  ASSERT_EQ(free.size(), SMALL_SCREEN_SIZE);
  EXPECT_TRUE(free.contains(window->frameGeometry()))
      << window->frameGeometry().width() << "x" << window->frameGeometry().height();

  // The export under way, held after its first picture, shows its progress and 取消.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  window->set_export_step_hook_for_test([released](size_t) { released.wait(); });
  QTest::mouseClick(button(*window, "btn_select_all"), Qt::LeftButton);
  desktop.export_folder = QString::fromStdString((folder_ / "dest").string());
  QTest::mouseClick(button(*window, "btn_export"), Qt::LeftButton);
  auto* progress = testing::child<QProgressBar>(*window, "export_progress");
  ASSERT_TRUE(wait_until([&] { return progress->value() == 1; }, EVENT_TIMEOUT_MS));
  QTest::qWait(50);  // the rows laid out again with the progress shown
  for (const char* name : CONTROLS) {
    const auto* control = testing::child<QWidget>(*window, name);
    EXPECT_TRUE(control->isVisible()) << name;
    EXPECT_TRUE(free.contains(on_screen(control))) << name;
  }
  release.set_value();

  // Beside the main window on one screen.
  const fs::path previous = fs::current_path();
  fs::current_path(folder_);
  {
    MainWindow main(AttemptFn{}, QStringLiteral("settings.ini"), std::make_unique<Desktop>());
    EXPECT_LE(main.minimumSizeHint().width() + window->minimumSizeHint().width(),
              SMALL_SCREEN_SIZE.width())
        << "main " << main.minimumSizeHint().width() << ", collection "
        << window->minimumSizeHint().width();
  }
  fs::current_path(previous);
  delete window.data();
}

}  // namespace
}  // namespace marlowen
