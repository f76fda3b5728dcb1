// The collection window in a real window on Qt's offscreen platform, driven through its
// own widgets: the grid of a small library, a search, a selection and an export, the
// context menu and a picture whose file is gone.
#include <gtest/gtest.h>

#include <QCalendarWidget>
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
#include "panel/collection_model.h"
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
  bool confirm(QWidget*, const QString& question) override {
    questions.push_back(question);
    return confirm_answer;
  }
  std::vector<QString> questions;
  bool confirm_answer = false;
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

  CollectionWindow& open_window(const QString& settings_file = {}) {
    window_ = new CollectionWindow(nullptr, out_, "", desktop_, settings_file);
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
                                  QStringLiteral("复制提示词"), QString(), QStringLiteral("导出…"),
                                  QStringLiteral("移到回收站")}));
    for (QAction* item : menu->actions()) {
      if (item->text() == action) item->trigger();
    }
    EXPECT_EQ(QApplication::clipboard()->text(), copied);
    delete menu;
  }
}

// A file cut short is tried once per reading of the catalog: its tile says so, the count
// line counts it, the loader goes idle however often the tile is painted, and the export
// leaves it out, says so, and asks first whether to copy it as it is.
TEST_F(CollectionWindowTest, ABrokenFileIsTriedOnceMarkedCountedAndLeftOutOfTheExport) {
  write_file_atomically(out_ / "r1/b.png", read_file(out_ / "r1/b.png").substr(0, 200));
  CollectionWindow& window = open_window();
  const auto* model = qobject_cast<const CollectionModel*>(grid()->model());
  ASSERT_NE(model, nullptr);
  const QModelIndex lighthouse = model->index(2, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return lighthouse.data(kBrokenRole).toBool() &&
               model->index(0, 0).data(kMissingRole).toBool() &&
               !model->index(3, 0).data(Qt::DecorationRole).value<QPixmap>().isNull();
      },
      EVENT_TIMEOUT_MS));
  EXPECT_FALSE(lighthouse.data(kMissingRole).toBool());
  EXPECT_TRUE(lighthouse.data(Qt::ToolTipRole).toString().endsWith(u"\n文件已损坏"));
  EXPECT_TRUE(label(window, "lbl_count")->text().contains(u"，1 张文件已不在，1 张文件已损坏"))
      << label(window, "lbl_count")->text().toStdString();

  const size_t asked = model->test_thumbnails_asked();
  for (int paint = 0; paint < 5; ++paint) {
    grid()->viewport()->repaint();
    QTest::qWait(20);
  }
  EXPECT_EQ(model->test_thumbnails_asked(), asked);
  EXPECT_TRUE(wait_until([] { return background_threads_for_test() == 0; }, EVENT_TIMEOUT_MS));

  QTest::mouseClick(button(window, "btn_select_all"), Qt::LeftButton);
  desktop_.export_folder = QString::fromStdString((dir_ / "dest").string());
  QSignalSpy ended(&window, &CollectionWindow::export_ended);
  QTest::mouseClick(button(window, "btn_export"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return ended.count() == 1; }, EVENT_TIMEOUT_MS));
  ASSERT_EQ(desktop_.questions.size(), 1u);
  EXPECT_TRUE(desktop_.questions[0].contains(u"1 张文件已损坏"));
  const QString report = label(window, "lbl_export_report")->text();
  EXPECT_TRUE(report.startsWith(QStringLiteral("已导出 2 张到 ")) &&
              report.contains(QStringLiteral("；1 张文件已损坏，未导出：") +
                              QString::fromStdString((out_ / "r1/b.png").string())))
      << report.toStdString();
  EXPECT_FALSE(fs::exists(dir_ / "dest/b.png"));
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

// The sort field puts the tiles in each order, and the context menu acts on the whole
// selection: its paths and prompts copied, its files moved to the desktop's trash (with
// the trash's record of where they were, so they can be restored) and their tiles marked.
TEST_F(CollectionWindowTest, SortsAndActsOnTheSelectionUpToTheTrash) {
  CollectionWindow& window = open_window();
  auto* sort = child<QComboBox>(window, "cmb_sort");
  const struct {
    TileOrder order;
    std::vector<std::string> prompts;
  } cases[] = {
      {TileOrder::kOldestFirst, {"窗台上的猫", "海边的灯塔", "窗台上的花", "窗台上的狗"}},
      {TileOrder::kByPrompt, {"海边的灯塔", "窗台上的狗", "窗台上的猫", "窗台上的花"}},
      {TileOrder::kNewestFirst, {"窗台上的狗", "窗台上的花", "海边的灯塔", "窗台上的猫"}},
  };
  for (const auto& c : cases) {
    sort->setCurrentIndex(static_cast<int>(c.order));
    EXPECT_EQ(shown_prompts(), c.prompts) << sort->currentText().toStdString();
  }

  const QAbstractItemModel* model = grid()->model();
  for (const int row : {1, 2}) {
    grid()->selectionModel()->select(model->index(row, 0), QItemSelectionModel::Select);
  }
  const QString flower = QString::fromStdString(fs::absolute(out_ / "r2/a.png").string());
  const QString lighthouse = QString::fromStdString(fs::absolute(out_ / "r1/b.png").string());
  const auto menu_action = [&](const QString& text) {
    emit grid()->customContextMenuRequested(grid()->visualRect(model->index(2, 0)).center());
    QMenu* menu = window.findChild<QMenu*>();
    EXPECT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) {
      if (action->text() == text) action->trigger();
    }
    delete menu;
  };
  menu_action(QStringLiteral("复制路径（2 张）"));
  EXPECT_EQ(QApplication::clipboard()->text(), flower + u'\n' + lighthouse);
  menu_action(QStringLiteral("复制提示词（2 张）"));
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("窗台上的花\n海边的灯塔"));

  // The trash of a home of the test's own, on the same file system as the pictures.
  const QByteArray home = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(dir_.string()));
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((dir_ / "data").string()));
  menu_action(QStringLiteral("移到回收站（2 张）"));
  EXPECT_EQ(desktop_.questions.size(), 1u);  // answered no: nothing moves
  EXPECT_TRUE(fs::exists(out_ / "r2/a.png"));
  desktop_.questions.clear();
  desktop_.confirm_answer = true;
  QTest::keyClick(grid(), Qt::Key_Delete);
  qputenv("HOME", home);
  ASSERT_EQ(desktop_.questions.size(), 1u);
  EXPECT_TRUE(desktop_.questions[0].startsWith(QStringLiteral("把所选的 2 张图片移到回收站？")));
  EXPECT_FALSE(fs::exists(out_ / "r2/a.png"));
  EXPECT_FALSE(fs::exists(out_ / "r1/b.png"));
  const fs::path trash = dir_ / "data/Trash";
  EXPECT_EQ(read_file(trash / "files/a.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_NE(read_file(trash / "info/a.png.trashinfo").find("Path=" + flower.toStdString()),
            std::string::npos);
  EXPECT_TRUE(fs::exists(trash / "files/b.png"));
  EXPECT_TRUE(model->index(1, 0).data(kMissingRole).toBool());
  EXPECT_TRUE(model->index(2, 0).data(kMissingRole).toBool());
  EXPECT_FALSE(model->index(3, 0).data(kMissingRole).toBool());
  EXPECT_TRUE(desktop_.errors.empty());
}

// The day fields take a typed day (full-width digits too) and leave a text that is no day
// marked; the clear button goes back to 不限; the calendar opens at today's month, in
// Chinese, with today marked; a filter that keeps nothing says so in the grid.
TEST_F(CollectionWindowTest, TheDayFieldsTakeTypedDaysAndTheGridSaysWhenNothingMatches) {
  CollectionWindow& window = open_window();
  auto* since = child<DayField>(window, "date_since");
  QLineEdit* since_text = entry(window, "date_since_text");
  QLineEdit* until_text = entry(window, "date_until_text");
  QLabel* empty = label(window, "lbl_empty");
  EXPECT_EQ(since_text->placeholderText(), QStringLiteral("不限"));
  EXPECT_FALSE(empty->isVisible());

  QTest::keyClicks(since_text, "2026-12-16");
  QTest::keyClick(since_text, Qt::Key_Return);
  EXPECT_EQ(since->day(), QDate(2026, 12, 16));
  EXPECT_EQ(grid()->model()->rowCount(), 0);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), QString::fromUtf8(NO_MATCH_TEXT));

  const struct {
    QString typed;
    QDate day;  // null: the day shown before stays
  } cases[] = {
      {QStringLiteral("２０２６－１２－１５"), QDate(2026, 12, 15)},
      {QStringLiteral(" 2026/12/5 "), QDate(2026, 12, 5)},
      {QStringLiteral("2026-13-01"), QDate()},
      {QStringLiteral("昨天"), QDate()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    const QDate before = since->day();
    since_text->setText(c.typed);
    QTest::keyClick(since_text, Qt::Key_Return);
    EXPECT_EQ(since->day(), c.day.isNull() ? before : c.day);
    EXPECT_EQ(since_text->toolTip().isEmpty(), !c.day.isNull());
  }
  EXPECT_EQ(grid()->model()->rowCount(), 4);
  EXPECT_FALSE(empty->isVisible());

  QTest::keyClicks(until_text, "2026-12-14");
  QTest::keyClick(until_text, Qt::Key_Return);
  EXPECT_EQ(grid()->model()->rowCount(), 0);
  until_text->clear();  // as its clear button does
  EXPECT_TRUE(child<DayField>(window, "date_until")->day().isNull());
  EXPECT_EQ(grid()->model()->rowCount(), 4);

  since->set_day({});
  since->open_calendar();
  QCalendarWidget* calendar = since->calendar();
  ASSERT_TRUE(wait_until([&] { return calendar->isVisible(); }, EVENT_TIMEOUT_MS));
  const QDate today = QDate::currentDate();
  EXPECT_EQ(calendar->yearShown(), today.year());
  EXPECT_EQ(calendar->monthShown(), today.month());
  EXPECT_EQ(calendar->dateTextFormat(today).fontWeight(), QFont::Bold);
  EXPECT_EQ(calendar->locale().monthName(12), QStringLiteral("十二月"));
  emit calendar->clicked(QDate(2026, 12, 15));
  EXPECT_EQ(since->day(), QDate(2026, 12, 15));
  EXPECT_EQ(since_text->text(), QStringLiteral("2026-12-15"));
  EXPECT_FALSE(calendar->isVisible());
}

// The window's size and each library's filters are remembered in the settings file.
TEST_F(CollectionWindowTest, RemembersItsSizeAndEachLibrarysFilters) {
  const QString settings = QString::fromStdString((dir_ / "settings.ini").string());
  {
    CollectionWindow& window = open_window(settings);
    window.resize(640, 480);
    entry(window, "txt_search")->setText(QStringLiteral("窗台"));
    child<DayField>(window, "date_since")->set_day(QDate(2026, 12, 15));
    child<QComboBox>(window, "cmb_shape")->setCurrentIndex(1);
    window.close();  // deletes it
  }
  ASSERT_TRUE(wait_until([&] { return window_.isNull(); }, EVENT_TIMEOUT_MS));
  CollectionWindow& again = open_window(settings);
  EXPECT_EQ(again.size(), QSize(640, 480));
  EXPECT_EQ(entry(again, "txt_search")->text(), QStringLiteral("窗台"));
  EXPECT_EQ(child<DayField>(again, "date_since")->day(), QDate(2026, 12, 15));
  EXPECT_EQ(child<QComboBox>(again, "cmb_shape")->currentIndex(), 1);
  ASSERT_TRUE(wait_until([&] { return again.settled(); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(shown_prompts(), (std::vector<std::string>{"窗台上的狗", "窗台上的花", "窗台上的猫"}));
  delete window_.data();

  // Another folder has filters of its own.
  out_ = dir_ / "other";
  PictureLibrary::open(out_);
  CollectionWindow& other = open_window(settings);
  EXPECT_TRUE(entry(other, "txt_search")->text().isEmpty());
  EXPECT_TRUE(child<DayField>(other, "date_since")->day().isNull());
}

// Pictures saved while the window is open appear first, the person's selection and the
// tiles in view kept; 刷新 (F5) marks the files removed meanwhile.
TEST_F(CollectionWindowTest, PicturesSavedWhileOpenAppearAndRemovedFilesAreMarked) {
  CollectionWindow& window = open_window();
  const QAbstractItemModel* model = grid()->model();
  grid()->selectionModel()->select(model->index(2, 0), QItemSelectionModel::Select);
  ASSERT_TRUE(label(window, "lbl_count")->text().endsWith(QStringLiteral("，已选 1 张")));
  ASSERT_TRUE(wait_until([&] { return model->index(1, 0).data(Qt::DecorationRole).isValid(); },
                         EVENT_TIMEOUT_MS));

  {
    auto library = PictureLibrary::open(out_);
    const std::string png = testing::make_png(90, 160, 0x4321);
    fs::create_directories(out_ / "r3");
    write_file_atomically(out_ / "r3/new.png", png);
    PictureRecord record;
    record.path = "r3/new.png";
    record.width = 90;
    record.height = 160;
    record.png_bytes = static_cast<int64_t>(png.size());
    record.prompt = "新保存的图";
    library->add_existing({{0, record, "2026-12-15T11:00:00+08:00"}});
  }
  window.picture_saved();
  ASSERT_TRUE(
      wait_until([&] { return model->rowCount() == 5 && window.settled(); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(shown_prompts().front(), "新保存的图");
  const QModelIndexList selected = grid()->selectionModel()->selectedIndexes();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].data(kPromptRole).toString(), QStringLiteral("海边的灯塔"));

  fs::remove(out_ / "r2/a.png");
  QTest::keyClick(&window, Qt::Key_F5);
  EXPECT_TRUE(
      wait_until([&] { return model->index(2, 0).data(kMissingRole).toBool(); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(model->index(2, 0).data(kPromptRole).toString(), QStringLiteral("窗台上的花"));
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

// Another computer's picture of a shared library, its row crafted to name a private file
// of this computer: its tile says where it is, and no local path built from the row is
// offered, read or opened.
TEST(CollectionModelTest, AnotherComputersPictureIsShownWhereItIsAndNeverReadHere) {
  CatalogRow row;
  row.id = 1;
  row.path = "secret.png";
  row.folder = "/home/user/private";
  row.computer = "other-host";
  row.own = false;
  CollectionModel model(nullptr, "/home/user/private");
  model.show_rows(std::make_shared<const std::vector<CatalogRow>>(std::vector{row}), {0});
  const QModelIndex tile = model.index(0, 0);
  EXPECT_EQ(picture_file("/home/user/private", row), QString());
  EXPECT_EQ(model.data(tile, kFileRole).toString(), QString());
  EXPECT_EQ(model.data(tile, kElsewhereRole).toString(), QStringLiteral("在 other-host 上"));
  EXPECT_TRUE(model.data(tile, Qt::DecorationRole).isNull());
}

}  // namespace
}  // namespace marlowen
