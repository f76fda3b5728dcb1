// The gallery: the run's saves as they come, and the library's latest pictures of the
// output folder.
#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

using GalleryTest = WindowTest;

// Saves and an upgrade reach the gallery as typed events: newest first, the upgrade
// replacing its thumbnail in place, each picture's tooltip, and its actions.
TEST_F(GalleryTest, TheGalleryShowsSavesNewestFirstAndReplacesAnUpgradeInPlace) {
  static std::atomic<int> step;
  step = 0;
  const fs::path a = fs::current_path() / "outputs" / "r001" / "a.png";
  const fs::path b = fs::current_path() / "outputs" / "r001" / "b.png";
  write_picture(a, 90, 160, Qt::red);
  write_picture(b, 90, 160, Qt::green);
  FakeAttempts fake([a, b](int, LogQueue& log_q, StopFlag&, StatQueue& stat_q) {
    return [](LogQueue& log_q, StatQueue& stat_q, fs::path a, fs::path b) -> Task<void> {
      stat_q.push(
          tab_activity("p1", TabActivity::Kind::kListening, std::chrono::seconds(9), 1, "一只猫"));
      stat_q.push(PictureSaved{a, false, "p1", 1, 90, 160});
      stat_q.push(PictureSaved{b, false, "p1", 1, 90, 160});
      while (step < 1) co_await sleep_for(FAKE_POLL);
      stat_q.push(PictureSaved{a, true, "p1", 1, 180, 320});
      log_q.push("[DONE] fake");
    }(log_q, stat_q, a, b);
  });
  MainWindow& w = open(&fake);
  auto* gallery = child<Gallery>(w, "gallery");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return gallery->count() == 2; }, EVENT_TIMEOUT_MS));
  gallery->wait_for_thumbnails();
  const QString a_path = QString::fromStdString(a.string());
  EXPECT_EQ(gallery->item(0)->data(Qt::UserRole).toString().toStdString(), b.string());
  QListWidgetItem* a_item = gallery->item(1);
  EXPECT_EQ(a_item->data(Qt::UserRole).toString(), a_path);
  EXPECT_FALSE(a_item->icon().isNull());
  EXPECT_EQ(a_item->toolTip().split(u'\n').first(), "文件：a.png");
  EXPECT_TRUE(a_item->toolTip().contains("90×160")) << a_item->toolTip().toStdString();
  EXPECT_TRUE(a_item->toolTip().endsWith("提示词：一只猫"));
  const QBrush unmarked = a_item->background();
  const qint64 first_icon = a_item->icon().cacheKey();

  write_picture(a, 180, 320, Qt::blue);  // the worker writes the larger copy first
  step = 1;
  ASSERT_TRUE(wait_idle());
  gallery->wait_for_thumbnails();
  ASSERT_EQ(gallery->count(), 2);
  EXPECT_EQ(gallery->item(1), a_item);
  EXPECT_NE(a_item->icon().cacheKey(), first_icon);
  EXPECT_EQ(a_item->icon().availableSizes().value(0), QSize(90, 160));
  EXPECT_TRUE(a_item->toolTip().contains("180×320"));
  EXPECT_NE(a_item->background(), unmarked);
  ASSERT_TRUE(wait_until([&] { return a_item->background() == unmarked; }, 2 * EVENT_TIMEOUT_MS));

  emit gallery->itemDoubleClicked(a_item);
  std::unique_ptr<QMenu> menu(gallery->context_menu(a_item));
  QStringList texts;
  for (QAction* action : menu->actions()) texts.append(action->text());
  ASSERT_EQ(texts, QStringList({"打开所在文件夹", "复制路径"}));
  menu->actions()[0]->trigger();
  menu->actions()[1]->trigger();
  EXPECT_EQ(desktop->opened,
            (std::vector<QString>{a_path, QString::fromStdString(a.parent_path().string())}));
  EXPECT_EQ(QApplication::clipboard()->text(), a_path);
}

// At launch, and for each output folder chosen, the gallery shows the folder's latest
// pictures, newest first, with their prompts; rows whose file is gone, and rows that lead
// out of the folder, are left out.
TEST_F(GalleryTest, TheGalleryShowsTheLatestPicturesOfTheOutputFoldersLibrary) {
  make_library(fs::current_path() / "outputs", {{"r1/a.png", "一只猫"},
                                                {"r1/b.png", "已删除", false},
                                                {"../elsewhere.png", "输出目录之外"},
                                                {"r2/c.png", "海边的灯塔"}});
  const fs::path other = fs::current_path() / "other";
  make_library(other, {{"d.png", "另一个目录"}});
  MainWindow& w = open();
  auto* gallery = child<Gallery>(w, "gallery");
  ASSERT_TRUE(wait_until([&] { return gallery->count() == 2; }, EVENT_TIMEOUT_MS));
  gallery->wait_for_thumbnails();
  const fs::path outputs = fs::current_path() / "outputs";
  const struct {
    fs::path path;
    QString prompt;
  } shown[] = {{outputs / "r2/c.png", "海边的灯塔"}, {outputs / "r1/a.png", "一只猫"}};
  for (int row = 0; row < 2; ++row) {
    QListWidgetItem* item = gallery->item(row);
    EXPECT_EQ(item->data(Qt::UserRole).toString().toStdString(), shown[row].path.string());
    EXPECT_TRUE(item->toolTip().endsWith("提示词：" + shown[row].prompt))
        << item->toolTip().toStdString();
    EXPECT_FALSE(item->icon().isNull());
  }

  desktop->folder_to_choose = QString::fromStdString(other.string());
  button(w, "btn_choose_output_dir")->click();
  ASSERT_TRUE(wait_until(
      [&] {
        return gallery->count() == 1 &&
               gallery->item(0)->data(Qt::UserRole).toString().toStdString() ==
                   (other / "d.png").string();
      },
      EVENT_TIMEOUT_MS));
  desktop->folder_to_choose = QString::fromStdString((fs::current_path() / "no library").string());
  button(w, "btn_choose_output_dir")->click();
  ASSERT_TRUE(wait_until([&] { return gallery->count() == 0; }, EVENT_TIMEOUT_MS));
}

// A picture whose file is gone leaves the gallery: at once when it is double-clicked,
// which says so, and by itself within moments otherwise.
TEST_F(GalleryTest, PicturesWhoseFileIsGoneLeaveTheGallery) {
  const fs::path a = fs::current_path() / "outputs" / "r001" / "a.png";
  const fs::path b = fs::current_path() / "outputs" / "r001" / "b.png";
  MainWindow& w = open();
  auto* gallery = child<Gallery>(w, "gallery");
  for (const fs::path& path : {a, b}) {
    write_picture(path, 90, 160, Qt::red);
    gallery->show_picture({QString::fromStdString(path.string()), false, 90, 160, "一只猫"});
  }
  fs::remove(a);
  emit gallery->itemDoubleClicked(gallery->item_for(QString::fromStdString(a.string())));
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_TRUE(desktop->errors[0].text.endsWith(u"\n文件已不在。"));
  EXPECT_TRUE(desktop->opened.empty());
  ASSERT_EQ(gallery->count(), 1);
  EXPECT_EQ(gallery->item(0)->data(Qt::UserRole).toString().toStdString(), b.string());

  fs::remove(b);
  const int bound_ms = static_cast<int>(GONE_FILES_CHECK_PERIOD.count()) + EVENT_TIMEOUT_MS;
  EXPECT_TRUE(wait_until([&] { return gallery->count() == 0; }, bound_ms));
}

// The library's pictures, read while a run may already save, go below the run's saves,
// each shown once.
TEST_F(GalleryTest, OlderPicturesGoBelowThoseShownAndAreShownOnce) {
  Gallery gallery(nullptr);
  const auto picture = [](const char* path) { return GalleryPicture{path, false, 9, 16, "x"}; };
  gallery.show_picture(picture("/saved/by/the/run.png"));
  gallery.show_older_pictures(
      {picture("/library/new.png"), picture("/saved/by/the/run.png"), picture("/library/old.png")});
  QStringList shown;
  for (int row = 0; row < gallery.count(); ++row) {
    shown.append(gallery.item(row)->data(Qt::UserRole).toString());
  }
  EXPECT_EQ(shown, QStringList({"/saved/by/the/run.png", "/library/new.png", "/library/old.png"}));
}

}  // namespace
}  // namespace marlowen
