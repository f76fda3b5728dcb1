// The whole program as a user drives it: the window, the real worker, Chromium and the
// local chat page, under the test display.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QTest>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/fs.h"
#include "fixtures/chat_server.h"
#include "panel/main_window.h"
#include "panel/qt_test_util.h"
#include "support/processes.h"
#include "worker/run/worker.h"

// Fontconfig and D-Bus, which Qt uses on a real display, keep caches and connections to the
// end of the process without freeing them; those are not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace marlowen {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::button;
using testing::entry;
using testing::label;
using testing::text_box;
using testing::wait_until;

// A run with a browser start and a few rounds takes seconds; fail well before ctest would.
constexpr int RUN_TIMEOUT_MS = 60'000;

// Browser processes whose profile folder lies under `work_dir`.
size_t browsers_alive(const fs::path& work_dir) {
  return testing::processes_naming((work_dir / PROFILE_DIR).string());
}

size_t pictures_under(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.path().extension() == ".png";
  return n;
}

// The user's desktop, but an error box fails the test.
class ErrorsFail final : public Desktop {
 public:
  void show_error(QWidget*, const QString& title, const QString& text) override {
    ADD_FAILURE() << title.toStdString() << ": " << text.toStdString();
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_application("program_test"); }
  void SetUp() override {
    work_dir_ = fs::temp_directory_path() / ("marlowen_program_" + std::to_string(::getpid()));
    fs::remove_all(work_dir_);
    fs::create_directories(work_dir_);
    previous_dir_ = fs::current_path();
    fs::current_path(work_dir_);
  }
  void TearDown() override {
    fs::current_path(previous_dir_);
    fs::remove_all(work_dir_);
  }
  std::string log_text(const MainWindow& app) {
    return text_box(app, "txt_log")->toPlainText().toStdString();
  }

  fs::path work_dir_, previous_dir_;
};

json::object picture(const char* name, int seed) {
  return {{"name", name},
          {"generate", {{"width", 540}, {"height", 960}, {"seed", seed}, {"format", "JPEG"}}}};
}

TEST_F(ProgramTest, StartSavesAndCountsStopGivesStartBackClosingLeavesNoBrowser) {
  testing::ChatServer server(
      json::object{{"rounds", json::array{json::array{picture("a", 41), picture("b", 42)}}}});
  MainWindow app({}, "settings.ini", std::make_unique<ErrorsFail>());
  app.show();
  entry(app, "var_start_url")->setText(QString::fromStdString(server.url("/chat/")));
  entry(app, "var_wait_after_submit")->setText("2");
  entry(app, "var_interval")->setText("0");

  QTest::mouseClick(button(app, "btn_start"), Qt::LeftButton);
  EXPECT_FALSE(button(app, "btn_start")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return app.total_saved() >= 2; }, RUN_TIMEOUT_MS)) << log_text(app);
  EXPECT_TRUE(label(app, "lbl_stat")->text().startsWith(QString::fromUtf8("轮次：")));
  EXPECT_GE(pictures_under(work_dir_ / "outputs"), 2u);
  // The gallery shows each saved picture once, from its file.
  auto* gallery = testing::child<Gallery>(app, "gallery");
  ASSERT_TRUE(wait_until([&] { return gallery->count() >= 2; }, RUN_TIMEOUT_MS));
  std::set<std::string> shown;
  for (int row = 0; row < gallery->count(); ++row) {
    const fs::path path = gallery->item(row)->data(Qt::UserRole).toString().toStdString();
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_TRUE(shown.insert(path.string()).second) << path;
  }

  QTest::mouseClick(button(app, "btn_stop"), Qt::LeftButton);
  ASSERT_TRUE(wait_until([&] { return button(app, "btn_start")->isEnabled(); }, RUN_TIMEOUT_MS))
      << log_text(app);
  EXPECT_FALSE(button(app, "btn_stop")->isEnabled());
  EXPECT_NE(log_text(app).find("[DONE] 浏览器关闭。"), std::string::npos);
  EXPECT_EQ(browsers_alive(work_dir_), 0u);

  // Start again and close the window while the run is under way.
  const size_t first_run_end = log_text(app).size();
  QTest::mouseClick(button(app, "btn_start"), Qt::LeftButton);
  ASSERT_TRUE(
      wait_until([&] { return log_text(app).find("已提交", first_run_end) != std::string::npos; },
                 RUN_TIMEOUT_MS));
  ASSERT_GT(browsers_alive(work_dir_), 0u);
  app.close();
  QDeadlineTimer bound(3000);
  EXPECT_TRUE(app.wind_up());
  EXPECT_FALSE(bound.hasExpired());
  EXPECT_EQ(browsers_alive(work_dir_), 0u);
  for (const auto& e : fs::recursive_directory_iterator(work_dir_ / "outputs")) {
    EXPECT_EQ(e.path().filename().string().rfind(TEMP_FILE_PREFIX, 0), std::string::npos);
  }
  // The closing of the program is no failure of the round it cut short.
  const std::string log_file = read_file(app.log_file_path());
  EXPECT_NE(log_file.find("[INFO] 任务启动…"), std::string::npos);
  EXPECT_EQ(log_file.find("本轮异常"), std::string::npos) << log_file;
  EXPECT_EQ(log_file.find("自动滚动异常"), std::string::npos) << log_file;
}

}  // namespace
}  // namespace marlowen
