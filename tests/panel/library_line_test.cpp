// The library line: the output folder's library, read off the GUI thread, followed as
// the folder changes and as a run saves.
#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

using LibraryLineTest = WindowTest;

// The library line follows the output folder, whether typed or chosen, and never makes
// a library of its own.
TEST_F(LibraryLineTest, TheLibraryLineShowsTheLibraryOfEachOutputFolder) {
  const fs::path with_library = fs::current_path() / "with library";
  make_library(with_library, {{"a.png", "一"}, {"b.png", "二"}, {"c.png", "三", false}},
               512 * 1024);
  const fs::path foreign = fs::current_path() / "foreign";
  fs::create_directories(foreign);
  std::ofstream(foreign / LIBRARY_FILE_NAME) << std::string(4096, 'x');
  fs::create_directories("empty");
  const fs::path no_folder = fs::current_path() / "no such folder";

  MainWindow& w = open();
  QLabel* line = label(w, "lbl_library");
  ASSERT_TRUE(wait_until([&] { return line->text() == "图库：暂无"; }, EVENT_TIMEOUT_MS));
  // Each case's text differs from the one before it, so that waiting for it shows the
  // folder's own read.
  const struct {
    fs::path folder;
    bool chosen;  // with "选择…", else typed
    QString text;
    QString tooltip;  // part of it
  } cases[] = {
      {with_library, false, "图库：3 张，1.5 MB", ""},
      {no_folder, true, "图库：暂无", ""},
      {foreign, false, "图库：无法打开", "不是 Marlowen 图库文件"},
      {"empty", true, "图库：暂无", ""},
      {with_library, true, "图库：3 张，1.5 MB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const QString folder = QString::fromStdString(c.folder.string());
    if (c.chosen) {
      desktop->folder_to_choose = folder;
      button(w, "btn_choose_output_dir")->click();
    } else {
      entry(w, "var_output_dir")->setText(folder);
      QTest::keyClick(entry(w, "var_output_dir"), Qt::Key_Return);
    }
    ASSERT_TRUE(wait_until([&] { return line->text() == c.text; }, EVENT_TIMEOUT_MS))
        << line->text().toStdString();
    EXPECT_TRUE(line->toolTip().contains(c.tooltip)) << line->toolTip().toStdString();
    EXPECT_EQ(line->toolTip().isEmpty(), c.tooltip.isEmpty());
  }
  EXPECT_FALSE(fs::exists(no_folder));
  EXPECT_FALSE(fs::exists(fs::path("empty") / LIBRARY_FILE_NAME));
  EXPECT_TRUE(desktop->errors.empty());
}

// During a run each new picture adds one to the library line; when the run ends the line
// is read again, with what other programs saved meanwhile.
TEST_F(LibraryLineTest, TheLibraryLineCountsTheRunsSavesAndIsReadAgainWhenTheRunEnds) {
  static std::atomic<bool> may_end;
  may_end = false;
  const fs::path outputs = fs::current_path() / "outputs";
  make_library(outputs, {{"old.png", "旧"}});
  write_picture(outputs / "new.png", 9, 16, Qt::red);
  FakeAttempts fake([outputs](int, LogQueue&, StopFlag&, StatQueue& stat_q) {
    return [](StatQueue& stat_q, fs::path outputs) -> Task<void> {
      stat_q.push(PictureSaved{outputs / "new.png", false, "p1", 1, 9, 16});
      stat_q.push(PictureSaved{outputs / "new.png", true, "p1", 1, 9, 16});
      while (!may_end) co_await sleep_for(FAKE_POLL);
      // The run's save and one of another program, recorded without an event.
      make_library(outputs, {{"new.png", "新"}, {"elsewhere.png", "别处"}});
    }(stat_q, outputs);
  });
  MainWindow& w = open(&fake);
  QLabel* line = label(w, "lbl_library");
  ASSERT_TRUE(wait_until([&] { return line->text().startsWith("图库：1 张"); }, EVENT_TIMEOUT_MS));
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return line->text().startsWith("图库：2 张"); }, EVENT_TIMEOUT_MS))
      << line->text().toStdString();
  may_end = true;
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(wait_until([&] { return line->text().startsWith("图库：3 张"); }, EVENT_TIMEOUT_MS))
      << line->text().toStdString();
}

// A library read that hangs (the library held by a cleanup command, as a network folder
// that is down would hold it) never holds up closing the window; its result is dropped.
TEST_F(LibraryLineTest, ClosingNeverWaitsOnALibraryRead) {
  const fs::path outputs = fs::current_path() / "outputs";
  make_library(outputs, {{"old.png", "旧"}});
  auto cleanup = PictureLibrary::open_existing(outputs);
  cleanup->claim_sole_use();  // a read now waits LIBRARY_BUSY_TIMEOUT_MS for the folder
  MainWindow& w = open();
  EXPECT_EQ(label(w, "lbl_library")->text(), "图库：读取中…");
  const auto closing = std::chrono::steady_clock::now();
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing,
            std::chrono::milliseconds(LIBRARY_BUSY_TIMEOUT_MS / 2));
  cleanup.reset();  // the read finishes by itself, with nothing to show it in
}

}  // namespace
}  // namespace marlowen
