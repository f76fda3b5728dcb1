// The collection window in a real window on Qt's offscreen platform, driven through its
// own widgets: the grid of a small library, a search, a selection and an export, the
// context menu and a picture whose file is gone.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <future>

#include "common/fs.h"
#include "library/library.h"
#include "library/png_text.h"
#include "panel/background_queue.h"
#include "panel/collection_window.h"
#include "panel/main_window.h"
#include "panel/qt_test_util.h"
#include "support/test_pictures.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::button;
using testing::check;
using testing::child;
using testing::entry;
using testing::label;
using testing::wait_until;

// Long enough for a loaded machine, short enough to fail fast.
constexpr int EVENT_TIMEOUT_MS = 10'000;

// The desktop's dialogs and programs replaced by recorders.
class StubDesktop final : public Desktop {
 public:
  QString export_folder;
  std::vector<QString> opened;
  std::vector<QString> errors;

  QString ask_export_folder(QWidget*, const QString&) override { return export_folder; }
  QString open_externally(const QString& path) override {
    opened.push_back(path);
    return {};
  }
  void show_error(QWidget*, const QString&, const QString& text) override {
    errors.push_back(text);
  }
};

struct Sample {
  const char* path;
  const char* prompt;
};
// Newest first, as the window lists them.
constexpr Sample SAMPLES[] = {
    {"r2/gone.png", "窗台上的狗"},
    {"r2/a.png", "窗台上的花"},
    {"r1/b.png", "海边的灯塔"},
    {"r1/a.png", "窗台上的猫"},
};

class CollectionWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_offscreen_application("collection_test"); }

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("marlowen_collection_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    out_ = dir_ / "out";
    // Thumbnails go to the test's own cache folder.
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString((dir_ / "cache").string()));
    auto library = PictureLibrary::open(out_);
    std::vector<StoredPicture> rows;
    int second = 9;
    for (const Sample& sample : SAMPLES) {
      const std::string png = with_png_text(testing::make_png(90, 160, 0x1234 + second),
                                            provenance_text(sample.prompt, "http://x/", 0));
      fs::create_directories((out_ / sample.path).parent_path());
      write_file_atomically(out_ / sample.path, png);
      PictureRecord record;
      record.path = sample.path;
      record.width = 90;
      record.height = 160;
      record.png_bytes = static_cast<int64_t>(png.size());
      record.prompt = sample.prompt;
      rows.push_back({0, record, "2026-12-15T10:00:0" + std::to_string(second--) + "+08:00"});
    }
    library->add_existing(rows);
    fs::remove(out_ / "r2/gone.png");
  }
  void TearDown() override {
    delete window_.data();
    // A thumbnail under way when the window closed is still written to the cache.
    EXPECT_TRUE(wait_until([] { return background_threads_for_test() == 0; }, EVENT_TIMEOUT_MS));
    fs::remove_all(dir_);
  }

  CollectionWindow& open_window() {
    window_ = new CollectionWindow(nullptr, out_, "", desktop_);
    window_->show();
    EXPECT_TRUE(wait_until([&] { return window_->settled(); }, EVENT_TIMEOUT_MS));
    return *window_;
  }
  QListView* grid() { return child<QListView>(*window_, "collection_grid"); }
  // The prompts of the tiles shown, in order.
  std::vector<std::string> shown_prompts() {
    std::vector<std::string> prompts;
    const QAbstractItemModel* model = grid()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      prompts.push_back(model->index(row, 0).data(kPromptRole).toString().toStdString());
    }
    return prompts;
  }

  fs::path dir_;
  fs::path out_;
  StubDesktop desktop_;
  QPointer<CollectionWindow> window_;
};

TEST_F(CollectionWindowTest, SearchesSelectsAndExportsThroughItsWidgets) {
  CollectionWindow& window = open_window();
  EXPECT_EQ(shown_prompts(),
            (std::vector<std::string>{"窗台上的狗", "窗台上的花", "海边的灯塔", "窗台上的猫"}));
  EXPECT_TRUE(label(window, "lbl_count")->text().startsWith(QStringLiteral("4 张图片，")));

  // The tiles the view painted got their thumbnails (cached once), and the picture whose
  // file is gone is shown as such. The loader takes the newest request first, so every tile
  // is waited for, not the last one.
  const QAbstractItemModel* model = grid()->model();
  const auto has_thumbnail = [&](int row) {
    return !model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().isNull();
  };
  ASSERT_TRUE(wait_until(
      [&] {
        return model->index(0, 0).data(kMissingRole).toBool() && has_thumbnail(1) &&
               has_thumbnail(2) && has_thumbnail(3);
      },
      EVENT_TIMEOUT_MS));
  EXPECT_TRUE(model->index(0, 0).data(Qt::ToolTipRole).toString().contains(u"文件已不在"));
  EXPECT_EQ(model->index(1, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("窗台上的花"));
  const QStringList cached = QDir(thumbnail_cache_folder()).entryList(QDir::Files);
  EXPECT_EQ(cached.size(), 3);
  EXPECT_TRUE(cached.first().endsWith(u".jpg"));

  // Two characters of Chinese, as an input method commits them.
  QInputMethodEvent typing;
  typing.setCommitString(QStringLiteral("窗台"));
  QApplication::sendEvent(entry(window, "txt_search"), &typing);
  ASSERT_TRUE(
      wait_until([&] { return window.settled() && model->rowCount() == 3; }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(shown_prompts(), (std::vector<std::string>{"窗台上的狗", "窗台上的花", "窗台上的猫"}));
  QTest::mouseClick(button(window, "btn_select_all"), Qt::LeftButton);
  EXPECT_TRUE(label(window, "lbl_count")->text().endsWith(QStringLiteral("，已选 3 张")));

  child<QComboBox>(window, "cmb_layout")->setCurrentIndex(static_cast<int>(ExportLayout::kJsonl));
  QTest::mouseClick(check(window, "chk_strip_provenance"), Qt::LeftButton);
  desktop_.export_folder = QString::fromStdString((dir_ / "dest").string());
  QSignalSpy ended(&window, &CollectionWindow::export_ended);
  QTest::mouseClick(button(window, "btn_export"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }, EVENT_TIMEOUT_MS));
  const QString report = label(window, "lbl_export_report")->text();
  EXPECT_TRUE(report.startsWith(QStringLiteral("已导出 2 张到 ")) &&
              report.contains(QStringLiteral("1 张文件已不在，未导出：")) &&
              report.contains(QString::fromStdString((out_ / "r2/gone.png").string())))
      << report.toStdString();
  EXPECT_TRUE(read_png_text(read_file(dir_ / "dest/a.png")).empty());
  EXPECT_TRUE(fs::exists(dir_ / "dest/a-2.png"));
  const std::string metadata = read_file(dir_ / "dest" / EXPORT_METADATA_FILE);
  EXPECT_NE(metadata.find(R"({"file_name":"a.png","prompt":"窗台上的花")"), std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find(R"({"file_name":"a-2.png","prompt":"窗台上的猫")"), std::string::npos)
      << metadata;
  EXPECT_TRUE(desktop_.errors.empty());
}

TEST_F(CollectionWindowTest, OpensAPictureAndCopiesItsPromptAndPath) {
  CollectionWindow& window = open_window();
  const QModelIndex flower = grid()->model()->index(1, 0);
  ASSERT_TRUE(wait_until([&] { return grid()->visualRect(flower).isValid(); }, EVENT_TIMEOUT_MS));
  const QPoint centre = grid()->visualRect(flower).center();
  QTest::mouseClick(grid()->viewport(), Qt::LeftButton, {}, centre);
  QTest::mouseDClick(grid()->viewport(), Qt::LeftButton, {}, centre);
  const QString file = QString::fromStdString(fs::absolute(out_ / "r2/a.png").string());
  EXPECT_EQ(desktop_.opened, std::vector<QString>{file});

  for (const auto& [action, copied] :
       {std::pair{QStringLiteral("复制提示词"), QStringLiteral("窗台上的花")},
        std::pair{QStringLiteral("复制路径"), file}}) {
    emit grid()->customContextMenuRequested(centre);
    QMenu* menu = window.findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* item : menu->actions()) texts << item->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("打开所在文件夹"), QStringLiteral("复制路径"),
                                  QStringLiteral("复制提示词")}));
    for (QAction* item : menu->actions()) {
      if (item->text() == action) item->trigger();
    }
    EXPECT_EQ(QApplication::clipboard()->text(), copied);
    delete menu;
  }
}

// 取消 during an export: the picture being written is finished, no other is begun, and
// the report says so.
TEST_F(CollectionWindowTest, CancelEndsTheExportAfterThePictureUnderWay) {
  CollectionWindow& window = open_window();
  std::promise<void> cancelled;
  std::shared_future<void> cancel_pressed = cancelled.get_future().share();
  window.set_export_step_hook_for_test([cancel_pressed](size_t done) {
    if (done == 2) cancel_pressed.wait();  // after the missing picture and the first copy
  });
  QTest::mouseClick(button(window, "btn_select_all"), Qt::LeftButton);
  desktop_.export_folder = QString::fromStdString((dir_ / "dest").string());
  QSignalSpy ended(&window, &CollectionWindow::export_ended);
  QTest::mouseClick(button(window, "btn_export"), Qt::LeftButton);
  auto* progress = child<QProgressBar>(window, "export_progress");
  ASSERT_TRUE(wait_until([&] { return progress->value() == 2; }, EVENT_TIMEOUT_MS));
  EXPECT_TRUE(progress->isVisible());
  EXPECT_EQ(progress->maximum(), 4);
  EXPECT_FALSE(button(window, "btn_export")->isEnabled());
  QTest::mouseClick(button(window, "btn_cancel_export"), Qt::LeftButton);
  cancelled.set_value();
  ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }, EVENT_TIMEOUT_MS));
  EXPECT_TRUE(
      label(window, "lbl_export_report")->text().startsWith(QStringLiteral("已导出 1 张到 ")))
      << label(window, "lbl_export_report")->text().toStdString();
  EXPECT_TRUE(label(window, "lbl_export_report")->text().contains(QStringLiteral("（已取消）")));
  std::vector<std::string> written;
  for (const auto& file : fs::directory_iterator(dir_ / "dest")) {
    written.push_back(file.path().filename().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"a.png"});
  EXPECT_FALSE(progress->isVisible());
  EXPECT_FALSE(button(window, "btn_cancel_export")->isVisible());
}

// "图库…" in the main window opens the window over the output folder's library, once: a
// second press raises the one open.
TEST_F(CollectionWindowTest, TheMainWindowsButtonOpensItOverTheOutputFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  {
    MainWindow main(AttemptFn{}, QStringLiteral("settings.ini"), std::make_unique<StubDesktop>());
    entry(main, "var_output_dir")->setText(QString::fromStdString(out_.string()));
    QTest::mouseClick(button(main, "btn_collection"), Qt::LeftButton);
    QTest::mouseClick(button(main, "btn_collection"), Qt::LeftButton);
    const QList<CollectionWindow*> opened = main.findChildren<CollectionWindow*>();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.front()->isVisible());
    EXPECT_TRUE(opened.front()->isWindow());
    ASSERT_TRUE(wait_until([&] { return opened.front()->settled(); }, EVENT_TIMEOUT_MS));
    EXPECT_EQ(opened.front()->findChild<QListView*>("collection_grid")->model()->rowCount(), 4);
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace marlowen
