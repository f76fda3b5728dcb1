#include <gtest/gtest.h>

#include <QClipboard>
#include <QMenu>
#include <QProgressBar>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/library.h"
#include "panel/background_queue.h"
#include "panel/main_window.h"
#include "panel/qt_test_util.h"
#include "panel/qt_translations.h"
#include "worker/picture_drought.h"
#include "worker/run_failure.h"
#include "worker/worker.h"

// Fontconfig, which Qt uses to find fonts, keeps pattern caches to the end of the process
// without freeing them; those are not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace marlowen {
namespace {

namespace fs = std::filesystem;
using testing::button;
using testing::button_group;
using testing::check;
using testing::child;
using testing::entry;
using testing::label;
using testing::text_box;
using testing::wait_until;

// Long enough for a loaded machine, short enough to fail fast.
constexpr int EVENT_TIMEOUT_MS = 5'000;
// How often a stand-in attempt looks at its flags.
constexpr Millis FAKE_POLL{5};

// --- Stand-in attempts: run on the run thread instead of a real worker. ---

Task<void> run_until_stopped(LogQueue& log_q, StopFlag& stop_event) {
  log_q.push("[INFO] fake running");
  while (!stop_event.is_set()) co_await sleep_for(FAKE_POLL);
  log_q.push("[DONE] fake ended");
}

Task<void> fail_with(std::string text) {
  co_await sleep_for(Millis(0));
  throw std::runtime_error(text);
}

Task<void> end_at_once(LogQueue& log_q, std::string line) {
  log_q.push(std::move(line));
  co_return;
}

// Counts the attempts and keeps the record of the latest one; each attempt runs `body`
// with its number, from 1.
class FakeAttempts {
 public:
  using Body = std::function<Task<void>(int attempt, LogQueue&, StopFlag&, StatQueue&)>;
  explicit FakeAttempts(Body body) : body_(std::move(body)) {}

  AttemptFn fn() {
    return [this](const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
                  const fs::path&, RunProgress&) {
      {
        std::lock_guard lock(mutex_);
        params_ = params;
      }
      return body_(++started_, log_q, stop_event, stat_q);
    };
  }
  int started() const { return started_; }
  RunParams params() {
    std::lock_guard lock(mutex_);
    return params_;
  }

 private:
  Body body_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  RunParams params_;
};

// The window's dialogs and the desktop's programs replaced by recorders.
class RecordingDesktop final : public Desktop {
 public:
  struct Box {
    QString title;
    QString text;
  };
  std::vector<Box> errors;
  QString folder_to_choose;
  std::vector<QString> questions;  // asked by confirm, answered with `answer`
  bool answer = true;
  std::vector<QString> opened;
  QString open_failure;  // what open_externally answers: empty for success

  void show_error(QWidget*, const QString& title, const QString& text) override {
    errors.push_back({title, text});
  }
  QString ask_folder(QWidget*, const QString&) override { return folder_to_choose; }
  QString file_to_choose;
  QString ask_file(QWidget*, const QString&, const QString&, const QString&) override {
    return file_to_choose;
  }
  bool confirm(QWidget*, const QString& question) override {
    questions.push_back(question);
    return answer;
  }
  QString open_externally(const QString& path) override {
    opened.push_back(path);
    return open_failure;
  }
};

// Where the test windows remember their fields: the test's own working folder.
constexpr const char* SETTINGS_FILE = "settings.ini";

class PanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_offscreen_application("panel_test"); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_dir_ = fs::temp_directory_path() /
                (std::string("marlowen_panel_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(work_dir_);
    fs::create_directories(work_dir_);
    previous_dir_ = fs::current_path();
    fs::current_path(work_dir_);
  }

  void TearDown() override {
    if (app) {
      EXPECT_TRUE(app->wind_up(std::chrono::milliseconds(EVENT_TIMEOUT_MS)));
    }
    app.reset();
    // A library read under way when the window closed still reads the folder.
    EXPECT_TRUE(wait_until([] { return background_threads_for_test() == 0; }, EVENT_TIMEOUT_MS));
    fs::current_path(previous_dir_);
    fs::remove_all(work_dir_);
  }

  MainWindow& open(FakeAttempts* fake = nullptr, const std::string& settings_file = SETTINGS_FILE) {
    app = make_window(fake ? fake->fn() : AttemptFn{}, settings_file);
    return *app;
  }

  // A window with a recording desktop, which `desktop` then points to.
  std::unique_ptr<MainWindow> make_window(AttemptFn attempt,
                                          const std::string& settings_file = SETTINGS_FILE) {
    auto recorder = std::make_unique<RecordingDesktop>();
    desktop = recorder.get();
    return std::make_unique<MainWindow>(std::move(attempt), QString::fromStdString(settings_file),
                                        std::move(recorder));
  }

  // The log file's lines without their stamps.
  std::vector<std::string> log_file_lines() const {
    std::ifstream in(app->log_file_path());
    std::vector<std::string> lines;
    const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "(no stamp) " + line);
    }
    return lines;
  }

  // The lines of the log view, without the summaries that end each run.
  QStringList log_lines() const {
    QStringList lines = text_box(*app, "txt_log")->toPlainText().split(u'\n');
    lines.removeIf([](const QString& line) { return line.startsWith(SUMMARY_START); });
    return lines;
  }
  QStringList summaries() const {
    return text_box(*app, "txt_log")->toPlainText().split(u'\n').filter(SUMMARY_START);
  }
  static constexpr const char16_t* SUMMARY_START = u"[DONE] 本次运行：";
  bool log_has(const QString& line) const { return log_lines().contains(line); }
  bool idle() const {
    return button(*app, "btn_start")->isEnabled() && !button(*app, "btn_stop")->isEnabled();
  }
  bool wait_idle() {
    return wait_until([this] { return idle(); }, EVENT_TIMEOUT_MS);
  }

  std::unique_ptr<MainWindow> app;
  RecordingDesktop* desktop = nullptr;  // app's
  fs::path work_dir_;
  fs::path previous_dir_;
};

TEST_F(PanelTest, OpensIdleWithEveryDefault) {
  MainWindow& w = open();
  EXPECT_EQ(w.windowTitle(), "Marlowen - https://github.com/marlowen/marlowen");
  EXPECT_EQ(w.size(), QSize(1300, 840));
  EXPECT_FALSE(w.windowIcon().isNull());
  EXPECT_EQ(child<Gallery>(w, "gallery")->count(), 0);
  EXPECT_TRUE(idle());
  EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：0   已保存：0");
  EXPECT_TRUE(text_box(w, "txt_log")->toPlainText().isEmpty());
  EXPECT_TRUE(text_box(w, "txt_log")->isReadOnly());
  EXPECT_FALSE(text_box(w, "txt_prompts")->isReadOnly());
  EXPECT_EQ(text_box(w, "txt_prompts")->toPlainText().toStdString(), DEFAULT_PROMPT);
  EXPECT_EQ(button_group(w, "var_mode")->checkedId(), 0);

  const fs::path output_dir = entry(w, "var_output_dir")->text().toStdString();
  EXPECT_TRUE(output_dir.is_absolute());
  EXPECT_EQ(output_dir, fs::current_path() / "outputs");

  EXPECT_TRUE(fs::is_directory("logs"));
  EXPECT_EQ(w.log_file_path().parent_path(), "logs");
  EXPECT_TRUE(std::regex_match(w.log_file_path().filename().string(),
                               std::regex(R"(doubao_\d{8}_\d{6}\.log)")));
  EXPECT_FALSE(fs::exists(w.log_file_path()));

  const std::pair<QLineEdit*, QString> entries[] = {
      {entry(w, "var_wait_after_submit"), "120"}, {entry(w, "var_interval"), "180"},
      {entry(w, "var_max_rounds"), "0"},          {entry(w, "var_max_save_per_round"), "100"},
      {entry(w, "var_concurrency"), "1"},         {entry(w, "var_restart_delay"), "10"},
      {entry(w, "var_aspect_tol"), "0.03"},       {entry(w, "var_start_url"), DEFAULT_START_URL},
  };
  for (const auto& [entry, text] : entries) EXPECT_EQ(entry->text(), text);
  EXPECT_TRUE(check(w, "var_autorestart")->isChecked());
  EXPECT_TRUE(check(w, "var_enable_916")->isChecked());
  EXPECT_TRUE(check(w, "var_require_916_portrait")->isChecked());
  EXPECT_FALSE(check(w, "var_enable_43")->isChecked());
  EXPECT_TRUE(check(w, "var_library_dedupe")->isChecked());
  EXPECT_FALSE(check(w, "var_library_dedupe")->toolTip().isEmpty());
  // The folder has no library yet, and showing that makes neither folder nor file.
  EXPECT_TRUE(wait_until([&] { return label(w, "lbl_library")->text() == "图库：暂无"; },
                         EVENT_TIMEOUT_MS));
  EXPECT_FALSE(fs::exists(output_dir));
}

// Start on an untouched panel hands the run the default record, with the absolute
// output folder; the first Start creates no file of its own but the log view says so.
TEST_F(PanelTest, UntouchedPanelStartsWithTheDefaultRecord) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  RunParams expected;
  expected.output_dir = (fs::current_path() / "outputs").string();
  EXPECT_EQ(fake.params(), expected);
  EXPECT_EQ(log_lines(), QStringList({"[INFO] 任务启动…", "[DONE] fake", ""}));
}

TEST_F(PanelTest, StartChecksTheAddressAndThePrompts) {
  const struct {
    const char* url;
    const char* prompts;
    const char* error;  // null: the run starts
  } cases[] = {
      {"http://127.0.0.1/chat/", "a", nullptr},
      {"httpanything", "a", nullptr},
      {"  https://x/  ", "a", nullptr},
      {"HTTP://127.0.0.1/", "a", "聊天地址不正确。"},
      {"", "a", "聊天地址不正确。"},
      {"ftp://x", "", "聊天地址不正确。"},  // the address is checked first
      {"https://x/", " \n\u3000\n\t", "请填写至少一个提示词。"},
      {"https://x/", "", "请填写至少一个提示词。"},
      {"https://x/", "\n  \nlater line", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + c.prompts);
    FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
      return end_at_once(log_q, "[DONE] fake");
    });
    MainWindow& w = open(&fake);
    entry(w, "var_start_url")->setText(QString::fromUtf8(c.url));
    text_box(w, "txt_prompts")->setPlainText(QString::fromUtf8(c.prompts));
    button(w, "btn_start")->click();
    if (c.error == nullptr) {
      EXPECT_TRUE(desktop->errors.empty());
      EXPECT_FALSE(button(w, "btn_start")->isEnabled());
      ASSERT_TRUE(wait_idle());
      EXPECT_EQ(fake.started(), 1);
    } else {
      ASSERT_EQ(desktop->errors.size(), 1u);
      EXPECT_EQ(desktop->errors[0].title, "错误");
      EXPECT_EQ(desktop->errors[0].text, QString::fromUtf8(c.error));
      EXPECT_TRUE(idle());
      EXPECT_TRUE(text_box(w, "txt_log")->toPlainText().isEmpty());
      button(w, "btn_stop")->setEnabled(true);  // Stop does nothing while no run was ever started
      button(w, "btn_stop")->click();
      EXPECT_TRUE(text_box(w, "txt_log")->toPlainText().isEmpty());
      EXPECT_EQ(fake.started(), 0);
    }
    app.reset();
  }
}

// The page profile is chosen, remembered and read at Start: one that cannot serve is named
// in the error box and nothing starts; one that can goes to the run.
TEST_F(PanelTest, APageProfileThatCannotServeStopsStartAndOneThatCanReachesTheRun) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  desktop->file_to_choose = "page.json";
  button(w, "btn_choose_page_profile")->click();
  EXPECT_EQ(entry(w, "var_page_profile")->text(), "page.json");

  button(w, "btn_start")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_TRUE(desktop->errors[0].text.startsWith("无法读取页面配置文件：page.json"))
      << desktop->errors[0].text.toStdString();
  EXPECT_TRUE(idle());
  EXPECT_EQ(fake.started(), 0);

  std::ofstream("page.json") << R"({"submit_selectors": [{"text": "提交问题"}]})";
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fake.started(), 1);
  EXPECT_EQ(fake.params().page_profile, "page.json");
  EXPECT_EQ(desktop->errors.size(), 1u);

  app.reset();  // remembered with the other fields
  EXPECT_EQ(entry(open(&fake), "var_page_profile")->text(), "page.json");
}

// With 展开模板, the line under the prompt box counts the box's prompts as it is typed (or
// says why it cannot), Start refuses a box that cannot be expanded and hands the run its
// prompts expanded; without it, the box's lines go to the run as they are written.
TEST_F(PanelTest, TemplatesAreCountedAsTypedAndExpandedAtStart) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  QLabel* count = label(w, "lbl_prompt_count");
  EXPECT_FALSE(count->isVisibleTo(&w));
  text_box(w, "txt_prompts")->setPlainText(QStringLiteral("__风格__的猫"));
  check(w, "var_expand_templates")->setChecked(true);
  EXPECT_TRUE(count->isVisibleTo(&w));
  const QString missing = QStringLiteral("提示词第 1 行第 1 列：找不到词表文件 wildcards/风格.txt");
  EXPECT_EQ(count->text(), missing);
  button(w, "btn_start")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text, missing);
  EXPECT_EQ(fake.started(), 0);

  fs::create_directory("wildcards");
  std::ofstream("wildcards/风格.txt") << "水彩\n油画\n";
  text_box(w, "txt_prompts")->setPlainText(QStringLiteral("{红色|蓝色}的{猫|狗}\n__风格__"));
  const QString six = QStringLiteral("展开后共 6 条提示词");
  ASSERT_TRUE(wait_until([&] { return count->text() == six; }, EVENT_TIMEOUT_MS))
      << count->text().toStdString();
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fake.params().expand_templates);
  EXPECT_EQ(fake.params().prompts, (std::vector<std::string>{"红色的猫", "红色的狗", "蓝色的猫",
                                                             "蓝色的狗", "水彩", "油画"}));

  check(w, "var_expand_templates")->setChecked(false);
  EXPECT_FALSE(count->isVisibleTo(&w));
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fake.params().prompts, (std::vector<std::string>{"{红色|蓝色}的{猫|狗}", "__风格__"}));
  EXPECT_EQ(desktop->errors.size(), 1u);
}

// 导入… puts a prompts file's lines in the box (GB18030 as Chinese editors save it), an
// undo brings the box back, and a file that is no text is named in the error box.
TEST_F(PanelTest, ImportLoadsAPromptsFileIntoTheBox) {
  MainWindow& w = open();
  QPlainTextEdit* box = text_box(w, "txt_prompts");
  std::ofstream("gb.txt", std::ios::binary) << "\xBA\xEC\xC3\xA8\r\n\xC0\xB6\xB9\xB7\r\n";
  desktop->file_to_choose = "gb.txt";
  button(w, "btn_import_prompts")->click();
  EXPECT_EQ(box->toPlainText(), QStringLiteral("红猫\n蓝狗\n"));
  box->undo();
  EXPECT_EQ(box->toPlainText(), QString::fromUtf8(DEFAULT_PROMPT));

  std::ofstream("binary.txt", std::ios::binary) << std::string("\xFF\xFE\x00\x01", 4);
  desktop->file_to_choose = "binary.txt";
  button(w, "btn_import_prompts")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text,
            QStringLiteral("提示词文件 binary.txt 既不是 UTF-8 也不是 GB18030 文本"));
  EXPECT_EQ(box->toPlainText(), QString::fromUtf8(DEFAULT_PROMPT));
}

TEST_F(PanelTest, ANumberFieldWithoutANumberIsNamedAndNothingStarts) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  const std::pair<QLineEdit*, const char*> fields[] = {
      {entry(w, "var_wait_after_submit"), "每轮抓图等待(秒)"},
      {entry(w, "var_interval"), "轮间隔(秒)"},
      {entry(w, "var_max_rounds"), "最多轮数(0不限,总计)"},
      {entry(w, "var_max_save_per_round"), "每轮保存上限"},
      {entry(w, "var_concurrency"), "并行页签数"},
      {entry(w, "var_aspect_tol"), "容差(0.01~0.10)"},
      {entry(w, "var_restart_delay"), "重启间隔(秒)"},
  };
  for (const auto& [entry, name] : fields) {
    SCOPED_TRACE(name);
    const QString good = entry->text();
    entry->setText("12s");
    desktop->errors.clear();
    button(w, "btn_start")->click();
    ASSERT_EQ(desktop->errors.size(), 1u);
    EXPECT_EQ(desktop->errors[0].title, "错误");
    EXPECT_TRUE(desktop->errors[0].text.contains(QString::fromUtf8(name)))
        << desktop->errors[0].text.toStdString();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(text_box(w, "txt_log")->toPlainText().isEmpty());
    EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：0   已保存：0");
    entry->setText(good);
  }
  QTest::qWait(2 * DRAIN_PERIOD.count());
  EXPECT_EQ(fake.started(), 0);
}

// The restart delay is held between 0 and the longest wait the worker knows: a negative one
// restarts at once, one beyond any real wait waits (until Stop) instead of overflowing the
// clock into an immediate restart.
TEST_F(PanelTest, TheRestartDelayIsHeldBetweenZeroAndTheLongestWait) {
  const struct {
    const char* delay;
    int64_t shown;
    bool restarts;
  } cases[] = {
      {"-4", 0, true},
      {"9223372036854775807", LONGEST_WAIT_SEC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag& stop, StatQueue&) {
      return attempt == 1 ? fail_with("boom") : run_until_stopped(log_q, stop);
    });
    MainWindow& w = open(&fake);
    entry(w, "var_restart_delay")->setText(c.delay);
    button(w, "btn_start")->click();
    const QString waiting = QStringLiteral("[INFO] %1s 后自动重启…").arg(c.shown);
    ASSERT_TRUE(wait_until([&] { return log_has(waiting); }, EVENT_TIMEOUT_MS));
    ASSERT_TRUE(
        wait_until([&] { return log_has("[INFO] fake running") == c.restarts; }, EVENT_TIMEOUT_MS));
    QTest::qWait(2 * DRAIN_PERIOD.count());
    EXPECT_EQ(fake.started(), c.restarts ? 2 : 1);
    button(w, "btn_stop")->click();
    ASSERT_TRUE(wait_idle());
  }
}

TEST_F(PanelTest, StartIsDisabledUntilTheRunEndsAndStopEndsIt) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag& stop, StatQueue&) {
    return run_until_stopped(log_q, stop);
  });
  MainWindow& w = open(&fake);
  button(w, "btn_start")->click();
  EXPECT_FALSE(button(w, "btn_start")->isEnabled());
  EXPECT_TRUE(button(w, "btn_stop")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] fake running"); }, EVENT_TIMEOUT_MS));
  button(w, "btn_start")->click();  // disabled: no second run
  QTest::qWait(2 * DRAIN_PERIOD.count());
  EXPECT_EQ(fake.started(), 1);
  EXPECT_FALSE(button(w, "btn_start")->isEnabled());

  button(w, "btn_stop")->click();
  EXPECT_EQ(log_lines().value(log_lines().size() - 2), "[INFO] 停止信号已发送，请稍候…");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines(), QStringList({"[INFO] 任务启动…", "[INFO] fake running",
                                      "[INFO] 停止信号已发送，请稍候…", "[DONE] fake ended", ""}));
  EXPECT_EQ(fake.started(), 1);
}

// A failure of several lines shows as several lines; without restart the run ends there.
TEST_F(PanelTest, AFailedAttemptWithoutRestartReportsOnceAndGivesStartBack) {
  FakeAttempts fake(
      [](int, LogQueue&, StopFlag&, StatQueue&) { return fail_with("first line\nsecond line"); });
  MainWindow& w = open(&fake);
  check(w, "var_autorestart")->setChecked(false);
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines(),
            QStringList({"[INFO] 任务启动…", "[FATAL] 后台崩溃：first line", "second line", ""}));
  EXPECT_EQ(text_box(w, "txt_log")->document()->blockCount(), 5);  // and the summary
  EXPECT_EQ(fake.started(), 1);
}

// After an automatic restart the counters go on from the failed attempt's totals: the new
// worker counts from zero, and the window adds its totals to those of the attempts before.
TEST_F(PanelTest, AutomaticRestartAddsTheAttemptsUpInTheCounters) {
  static std::atomic<bool> report_second;
  report_second = false;
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag& stop, StatQueue& stat_q) {
    if (attempt == 1) {
      stat_q.push(Totals{3, 2});
      return fail_with("boom");
    }
    return [](LogQueue& log_q, StopFlag& stop, StatQueue& stat_q) -> Task<void> {
      log_q.push("[INFO] second attempt");
      while (!report_second) co_await sleep_for(FAKE_POLL);
      stat_q.push(Totals{1, 0});
      co_await run_until_stopped(log_q, stop);
    }(log_q, stop, stat_q);
  });
  MainWindow& w = open(&fake);
  entry(w, "var_restart_delay")->setText("0");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] second attempt"); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(log_lines().mid(0, 4), QStringList({"[INFO] 任务启动…", "[FATAL] 后台崩溃：boom",
                                                "[INFO] 0s 后自动重启…", "[INFO] second attempt"}));
  EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：3   已保存：2");
  report_second = true;
  ASSERT_TRUE(wait_until([&] { return label(w, "lbl_stat")->text() == "轮次：4   已保存：2"; },
                         EVENT_TIMEOUT_MS));
  EXPECT_EQ(w.total_rounds(), 4);
  EXPECT_EQ(w.total_saved(), 2);
  button(w, "btn_stop")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fake.started(), 2);
  EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：4   已保存：2");  // kept until the next Start
}

// Stop cuts the restart delay short: one of ten minutes would outlast the test.
// 登录 opens a browser of its own; a Start pressed meanwhile waits until that browser
// has closed (here by 停止), and the run then starts by itself.
TEST_F(PanelTest, AStartDuringASignInWaitsForItsBrowserToClose) {
  FakeAttempts run([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake run");
  });
  FakeAttempts sign_in([](int, LogQueue& log_q, StopFlag& stop, StatQueue&) {
    return run_until_stopped(log_q, stop);
  });
  FakeAttempts check([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake check");
  });
  MainWindow& w = open(&run);
  w.use_session_attempts(sign_in.fn(), check.fn());
  button(w, "btn_sign_in")->click();
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] fake running"); }, EVENT_TIMEOUT_MS));
  EXPECT_FALSE(button(w, "btn_sign_in")->isEnabled());
  EXPECT_FALSE(button(w, "btn_check_page")->isEnabled());
  EXPECT_TRUE(button(w, "btn_stop")->isEnabled());

  button(w, "btn_start")->click();
  EXPECT_FALSE(button(w, "btn_start")->isEnabled());
  QTest::qWait(2 * DRAIN_PERIOD.count());
  EXPECT_EQ(run.started(), 0);
  button(w, "btn_stop")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(run.started(), 1);
  EXPECT_EQ(check.started(), 0);
  EXPECT_EQ(log_lines(),
            QStringList({"[INFO] fake running",
                         "[INFO] 登录或检查页面的浏览器还开着：关闭它或按“停止”后开始运行…",
                         "[INFO] 停止信号已发送，请稍候…", "[DONE] fake ended", "[INFO] 任务启动…",
                         "[DONE] fake run", ""}));
  EXPECT_EQ(summaries().size(), 1);  // the run's; a session has none
}

// 检查页面 that ends by itself gives the buttons back and leaves no run summary; one that
// cannot open its browser says why in a box.
TEST_F(PanelTest, ACheckPageEndsByItselfOrSaysWhyItCouldNot) {
  FakeAttempts check([](int attempt, LogQueue& log_q, StopFlag&, StatQueue&) -> Task<void> {
    if (attempt == 2) throw PermanentFailure("另一个浏览器正在使用");
    log_q.push("[DONE] fake check");
    co_return;
  });
  MainWindow& w = open();
  w.use_session_attempts({}, check.fn());
  button(w, "btn_check_page")->click();
  ASSERT_TRUE(
      wait_until([&] { return button(w, "btn_check_page")->isEnabled(); }, EVENT_TIMEOUT_MS));
  EXPECT_TRUE(idle());
  EXPECT_EQ(log_lines(), QStringList({"[DONE] fake check", ""}));
  EXPECT_TRUE(desktop->errors.empty());

  button(w, "btn_check_page")->click();
  ASSERT_TRUE(wait_until([&] { return !desktop->errors.empty(); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(desktop->errors[0].text, "无法打开浏览器：\n另一个浏览器正在使用");
  EXPECT_TRUE(button(w, "btn_check_page")->isEnabled());
  EXPECT_TRUE(summaries().empty());
}

TEST_F(PanelTest, StopDuringTheRestartDelayStartsNoNewAttempt) {
  FakeAttempts fake([](int, LogQueue&, StopFlag&, StatQueue&) { return fail_with("boom"); });
  MainWindow& w = open(&fake);
  entry(w, "var_restart_delay")->setText("600");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] 600s 后自动重启…"); }, EVENT_TIMEOUT_MS));
  button(w, "btn_stop")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fake.started(), 1);
  EXPECT_EQ(log_lines().filter("[FATAL]").size(), 1);
}

// Start keeps the log of earlier runs and resets the counters; an edited field counts
// from the next Start on.
TEST_F(PanelTest, ALaterStartKeepsEarlierLinesAndTakesTheEditedFields) {
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag&, StatQueue& stat_q) {
    stat_q.push(Totals{attempt, 7});
    return end_at_once(log_q, "[DONE] run " + std::to_string(attempt));
  });
  MainWindow& w = open(&fake);
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：1   已保存：7");
  entry(w, "var_interval")->setText("12.9");
  button(w, "btn_start")->click();
  EXPECT_EQ(label(w, "lbl_stat")->text(), "轮次：0   已保存：0");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(log_lines(), QStringList({"[INFO] 任务启动…", "[DONE] run 1", "[INFO] 任务启动…",
                                      "[DONE] run 2", ""}));
  EXPECT_EQ(fake.params().interval, 12);
}

// The lines of the window and of the supervisor reach the log file too, stamped.
TEST_F(PanelTest, StartStopCrashAndRestartLinesReachTheLogFile) {
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag& stop, StatQueue&) {
    return attempt == 1 ? fail_with("boom") : run_until_stopped(log_q, stop);
  });
  MainWindow& w = open(&fake);
  entry(w, "var_restart_delay")->setText("0");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] fake running"); }, EVENT_TIMEOUT_MS));
  button(w, "btn_stop")->click();
  ASSERT_TRUE(wait_idle());
  std::vector<std::string> lines = log_file_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[DONE] 本次运行：")) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[INFO] 任务启动…", "[FATAL] 后台崩溃：boom",
                                      "[INFO] 0s 后自动重启…", "[INFO] 停止信号已发送，请稍候…"}));
}

// Failures that no restart can cure end the run at the first attempt, with restarts
// allowed: one crash line, no restart line, and a message box that says why. The real
// attempt finds each of them before it starts a browser.
TEST_F(PanelTest, AFailureNoRestartCanCureIsReportedOnceWithoutRestart) {
  const AttemptFn without_browser = [](const RunParams& params, LogQueue& log_q, StopFlag& stop,
                                       StatQueue& stat_q, const fs::path& log_file,
                                       RunProgress& progress) {
    return run_worker_attempt(params, builtin_page_profile(), log_q, stop, stat_q, log_file,
                              progress, "/nonexistent/chromium");
  };
  const struct {
    const char* what;
    AttemptFn attempt;  // empty: the real one
    std::function<void(MainWindow&)> arrange;
    const char* reason;  // in the crash line and the message box
  } cases[] = {
      {"no browser", without_browser, [](MainWindow&) {}, "no browser found"},
      {"output folder is a file",
       {},
       [](MainWindow& w) {
         std::ofstream("taken") << "x";
         entry(w, "var_output_dir")->setText("taken/outputs");
       },
       "cannot create the output folder"},
      {"log file cannot be opened",
       {},
       [](MainWindow& w) { fs::create_directories(w.log_file_path()); },
       "cannot open log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app = make_window(c.attempt);
    MainWindow& w = *app;
    c.arrange(w);
    check(w, "var_autorestart")->setChecked(true);
    entry(w, "var_restart_delay")->setText("0");
    button(w, "btn_start")->click();
    ASSERT_TRUE(wait_idle());
    const QStringList crashes = log_lines().filter("[FATAL] 后台崩溃：");
    ASSERT_EQ(crashes.size(), 1);
    EXPECT_TRUE(crashes[0].contains(c.reason)) << crashes[0].toStdString();
    EXPECT_EQ(log_lines().filter("自动重启").size(), 0);
    ASSERT_EQ(desktop->errors.size(), 1u);
    EXPECT_EQ(desktop->errors[0].title, "错误");
    EXPECT_TRUE(desktop->errors[0].text.contains(c.reason))
        << desktop->errors[0].text.toStdString();
    fs::remove_all(w.log_file_path());
    fs::remove("taken");
    fs::remove_all("foreign");
  }
}

// A tab's warning that no picture arrives shows under the counters until that tab
// receives pictures again; another tab's warning stays. A tab shows one warning at a time:
// its refused-pictures warning takes the place of its no-picture one, and clearing removes
// the one shown. Each case is one attempt of its own run.
TEST_F(PanelTest, NoPictureWarningsShowUntilPicturesComeBack) {
  const std::string p1_none =
      "[WARN p1] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。";
  const std::string p2_none =
      "[WARN p2] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。";
  const std::string p10_none =
      "[WARN p10] 已连续 5 轮没有收到任何图片，请检查登录状态或页面是否改版。";
  const std::string p1_refused =
      "[WARN p1] 已连续 5 轮收到的图片都不符合尺寸或比例要求（最近一张 120x80），请检查比例设置。";
  const struct {
    const char* name;
    std::vector<PictureWarning> raised;  // then p1's is cleared
    std::string shown;                   // once they are raised
    std::string left;                    // once p1's is cleared
  } cases[] = {
      {"two tabs",
       {{"p1", no_picture_warning("p1")}, {"p2", no_picture_warning("p2")}},
       p1_none + "\n" + p2_none,
       p2_none},
      {"a tab's refused warning after its no-picture one",
       {{"p1", no_picture_warning("p1")},
        {"p10", no_picture_warning("p10")},
        {"p1", refused_pictures_warning("p1", {120, 80})}},
       p10_none + "\n" + p1_refused,
       p10_none},
  };
  static std::atomic<int> step;
  FakeAttempts fake([&cases](int attempt, LogQueue& log_q, StopFlag& stop, StatQueue& stat_q) {
    return [](LogQueue& log_q, StopFlag& stop, StatQueue& stat_q,
              std::vector<PictureWarning> raised) -> Task<void> {
      for (const PictureWarning& warning : raised) stat_q.push(warning);
      while (step == 0) co_await sleep_for(FAKE_POLL);
      stat_q.push(PictureWarning{"p1", ""});
      co_await run_until_stopped(log_q, stop);
    }(log_q, stop, stat_q, cases[(attempt - 1) % std::size(cases)].raised);
  });
  MainWindow& w = open(&fake);
  w.show();
  EXPECT_FALSE(label(w, "lbl_warning")->isVisible());
  const auto shows = [&](const std::string& text) {
    return wait_until(
        [&] { return label(w, "lbl_warning")->text() == QString::fromStdString(text); },
        EVENT_TIMEOUT_MS);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step = 0;
    button(w, "btn_start")->click();  // a new run starts without warnings
    EXPECT_FALSE(label(w, "lbl_warning")->isVisible());
    EXPECT_TRUE(shows(c.shown)) << label(w, "lbl_warning")->text().toStdString();
    EXPECT_TRUE(label(w, "lbl_warning")->isVisible());
    step = 1;
    EXPECT_TRUE(shows(c.left)) << label(w, "lbl_warning")->text().toStdString();
    button(w, "btn_stop")->click();
    ASSERT_TRUE(wait_idle());
  }
}

// Closing the program during a run, or a second press of Stop, cancels the attempt even
// when its round ignores the stop flag: its clean-up runs (where the worker closes its
// browser) and the run ends. The first press of Stop turns the button into "立即停止".
// Either way the log file says why the run ended, and ends with the run's summary.
TEST_F(PanelTest, WindUpAndASecondStopAbortTheRunningAttempt) {
  static std::atomic<bool> cleaned_up;
  const struct {
    const char* name;
    std::function<bool(MainWindow&)> abort;  // true once the run has ended
    const char* says_why;
  } cases[] = {
      {"closing the program", [](MainWindow& w) { return w.wind_up(); },
       "[INFO] 窗口已关闭，立即停止运行，正在关闭浏览器…"},
      {"a second Stop",
       [this](MainWindow& w) {
         button(w, "btn_stop")->click();
         EXPECT_EQ(button(w, "btn_stop")->text(), "立即停止");
         EXPECT_TRUE(button(w, "btn_stop")->isEnabled());
         button(w, "btn_stop")->click();
         EXPECT_TRUE(log_has("[INFO] 立即停止，正在关闭浏览器…"));
         return wait_idle() && button(w, "btn_stop")->text() == "停止";
       },
       "[INFO] 立即停止，正在关闭浏览器…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleaned_up = false;
    FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
      return [](LogQueue& log_q) -> Task<void> {
        struct CleanUp {
          ~CleanUp() { cleaned_up = true; }
        } clean_up;
        log_q.push("[INFO] fake busy");
        co_await sleep_for(Millis(60'000));  // a round that ignores the stop flag
      }(log_q);
    });
    MainWindow& w = open(&fake);
    button(w, "btn_start")->click();
    ASSERT_TRUE(wait_until([&] { return log_has("[INFO] fake busy"); }, EVENT_TIMEOUT_MS));
    EXPECT_TRUE(c.abort(w));
    EXPECT_TRUE(cleaned_up);
    EXPECT_EQ(fake.started(), 1);
    const std::vector<std::string> file = log_file_lines();
    ASSERT_FALSE(file.empty());
    EXPECT_NE(std::find(file.begin(), file.end(), c.says_why), file.end());
    EXPECT_TRUE(file.back().starts_with("[DONE] 本次运行：")) << file.back();
  }
}

// The prompt box and the log view take the height the other rows leave in equal parts,
// on top of their natural heights.
TEST_F(PanelTest, ThePromptBoxAndTheLogViewShareTheSpareHeight) {
  MainWindow& w = open();
  w.show();
  ASSERT_TRUE(wait_until([&] { return text_box(w, "txt_log")->height() > 0; }, EVENT_TIMEOUT_MS));
  const int prompts_before = text_box(w, "txt_prompts")->height();
  const int log_before = text_box(w, "txt_log")->height();
  w.resize(WINDOW_WIDTH, 840 + 300);
  ASSERT_TRUE(
      wait_until([&] { return text_box(w, "txt_log")->height() != log_before; }, EVENT_TIMEOUT_MS));
  EXPECT_NEAR(text_box(w, "txt_prompts")->height() - prompts_before, 150, 1);
  EXPECT_NEAR(text_box(w, "txt_log")->height() - log_before, 150, 1);
  const int fixed_row_top = button(w, "btn_start")->y();
  w.resize(WINDOW_WIDTH, 840);
  ASSERT_TRUE(
      wait_until([&] { return text_box(w, "txt_log")->height() == log_before; }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(text_box(w, "txt_prompts")->height(), prompts_before);
  EXPECT_LT(button(w, "btn_start")->y(), fixed_row_top);
}

TEST_F(PanelTest, TheLogViewFollowsItsEnd) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    for (int i = 0; i < 200; ++i) log_q.push("[INFO] line " + std::to_string(i));
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  w.show();
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  const QScrollBar* bar = text_box(w, "txt_log")->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(log_lines().size(), 1 + 200 + 1 + 1);
}

// The view keeps the latest lines only; while the reader is scrolled up it stays on the
// lines being read, even as old lines are dropped, and it follows again from the end.
TEST_F(PanelTest, TheLogViewKeepsItsLatestLinesAndStaysWhereTheReaderIs) {
  static SyncQueue<int> batches;  // how many lines the run puts next; 0 ends it
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return [](LogQueue& log_q) -> Task<void> {
      for (int next = 0;;) {
        const auto batch = batches.try_pop();
        if (!batch) {
          co_await sleep_for(FAKE_POLL);
          continue;
        }
        if (*batch == 0) co_return;
        for (int end = next + *batch; next < end; ++next) {
          log_q.push("[INFO] line " + std::to_string(next));
        }
        log_q.push("[INFO] batch done");
      }
    }(log_q);
  });
  MainWindow& w = open(&fake);
  w.show();
  QPlainTextEdit* view = text_box(w, "txt_log");
  QScrollBar* bar = view->verticalScrollBar();
  const auto last_line = [&] { return log_lines().value(log_lines().size() - 2); };
  const auto put = [&](int lines) {
    const int done_before = log_lines().filter("[INFO] batch done").size();
    batches.push(lines);
    return wait_until([&] { return log_lines().filter("[INFO] batch done").size() > done_before; },
                      EVENT_TIMEOUT_MS);
  };
  button(w, "btn_start")->click();
  ASSERT_TRUE(put(6000));
  EXPECT_EQ(view->document()->blockCount(), 5000 + 1);
  EXPECT_EQ(log_lines().first(), "[INFO] line 1001");  // 6002 lines, the first 1002 dropped
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(100);
  const QString read = view->cursorForPosition(QPoint(4, 4)).block().text();
  ASSERT_TRUE(put(50));
  EXPECT_EQ(view->cursorForPosition(QPoint(4, 4)).block().text(), read);
  EXPECT_LT(bar->value(), bar->maximum());
  EXPECT_EQ(last_line(), "[INFO] batch done");

  bar->setValue(bar->maximum());
  ASSERT_TRUE(put(50));
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(view->document()->blockCount(), 5000 + 1);
  batches.push(0);
  ASSERT_TRUE(wait_idle());
}

// The progress line says what each tab is doing and for how long, from the run's typed
// events; the rounds bar shows only with a round limit.
TEST_F(PanelTest, TheProgressLineAndTheRoundsBarFollowTheRunsEvents) {
  using Kind = TabActivity::Kind;
  static std::atomic<int> step;
  step = 0;
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag&, StatQueue& stat_q) {
    if (attempt == 2) return end_at_once(log_q, "[DONE] fake");
    return [](LogQueue& log_q, StatQueue& stat_q) -> Task<void> {
      stat_q.push(tab_activity("p2", Kind::kResting, std::chrono::seconds(120)));
      stat_q.push(tab_activity("p1", Kind::kListening, std::chrono::seconds(37), 1, "猫"));
      stat_q.push(Totals{1, 0});
      log_q.push("[INFO] step 1");
      while (step < 1) co_await sleep_for(FAKE_POLL);
      stat_q.push(Totals{2, 3});
      co_await fail_with("boom");
    }(log_q, stat_q);
  });
  MainWindow& w = open(&fake);
  QLabel* progress = label(w, "lbl_progress");
  auto* bar = child<QProgressBar>(w, "bar_rounds");
  EXPECT_TRUE(progress->text().isEmpty());
  entry(w, "var_max_rounds")->setText("4");
  entry(w, "var_concurrency")->setText("2");
  entry(w, "var_restart_delay")->setText("8");
  button(w, "btn_start")->click();
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(bar->maximum(), 4);
  EXPECT_EQ(bar->value(), 0);
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] step 1"); }, EVENT_TIMEOUT_MS));
  ASSERT_TRUE(wait_until([&] { return bar->value() == 1; }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(progress->text(), "p1：监听中，剩余 37 秒   p2：休息中，剩余 120 秒");
  step = 1;
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] 8s 后自动重启…"); }, EVENT_TIMEOUT_MS));
  ASSERT_TRUE(wait_until(
      [&] { return progress->text() == "p1：等待重启，剩余 8 秒   p2：等待重启，剩余 8 秒"; },
      EVENT_TIMEOUT_MS))
      << progress->text().toStdString();
  EXPECT_EQ(bar->value(), 2);
  w.wind_up(std::chrono::milliseconds(EVENT_TIMEOUT_MS));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(progress->text().isEmpty());

  entry(w, "var_max_rounds")->setText("0");
  button(w, "btn_start")->click();
  EXPECT_TRUE(bar->isHidden());
  ASSERT_TRUE(wait_idle());
}

// The target field reaches the run's record; the plan line shows where the run's plan
// stands as its events come, and a run without a plan has none.
TEST_F(PanelTest, TheTargetReachesTheRunAndThePlanLineFollowsIt) {
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag&, StatQueue& stat_q) {
    if (attempt == 1) {
      stat_q.push(PlanProgress{0, 4, 0, 12});
      stat_q.push(PlanProgress{1, 4, 5, 12});
    }
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  QLabel* plan = label(w, "lbl_plan");
  EXPECT_TRUE(plan->isHidden());
  EXPECT_EQ(entry(w, "var_target_per_prompt")->text(), "0");
  entry(w, "var_target_per_prompt")->setText("3");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fake.params().target_per_prompt, 3);
  EXPECT_FALSE(plan->isHidden());
  EXPECT_EQ(plan->text(), "计划：1/4 条提示词已完成，共 5/12 张");

  entry(w, "var_target_per_prompt")->setText("-1");
  button(w, "btn_start")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text, "每条目标张数不能是负数（0 表示不设目标）。");
  EXPECT_TRUE(idle());

  entry(w, "var_target_per_prompt")->setText("0");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(plan->isHidden());
}

// Writes a picture of `width` x `height` in `colour` as PNG to `path`.
void write_picture(const fs::path& path, int width, int height, Qt::GlobalColor colour) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(colour);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(picture.save(QString::fromStdString(path.string()), "PNG"));
}

// Saves and an upgrade reach the gallery as typed events: newest first, the upgrade
// replacing its thumbnail in place, each picture's tooltip, and its actions.
TEST_F(PanelTest, TheGalleryShowsSavesNewestFirstAndReplacesAnUpgradeInPlace) {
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

// While a run goes on the fields it will not read again take no edits; when it ends, they
// come back and one line sums the run up across its attempts.
TEST_F(PanelTest, ARunLocksTheFieldsAndEndsWithASummary) {
  static std::atomic<bool> may_end;
  may_end = false;
  FakeAttempts fake([](int attempt, LogQueue& log_q, StopFlag&, StatQueue& stat_q) {
    const fs::path picture = "outputs/x.png";
    if (attempt == 1) {
      stat_q.push(Totals{1, 0});
      stat_q.push(PictureSaved{picture, false, "p1", 2, 9, 16});
      stat_q.push(PictureSaved{"outputs/y.png", false, "p1", 2, 9, 16});
      stat_q.push(PictureSaved{picture, true, "p1", 2, 18, 32});
      stat_q.push(Totals{2, 2});
      stat_q.push(PicturesLost{});  // a failed conversion
      stat_q.push(PictureSkipped{"/o/x.png"});
      stat_q.push(PictureSkipped{"/o/x.png"});  // the same picture again: counted once
      stat_q.push(RunFailed{"p1"});
      stat_q.push(LibraryOff{"x"});
      return fail_with("boom");
    }
    return [](LogQueue& log_q, StatQueue& stat_q) -> Task<void> {
      stat_q.push(PictureSaved{"outputs/z.png", false, "p1", 1, 9, 16});
      stat_q.push(Totals{1, 1});
      stat_q.push(PicturesLost{2});  // given up as the browser closed
      log_q.push("[INFO] second attempt");
      while (!may_end) co_await sleep_for(FAKE_POLL);
    }(log_q, stat_q);
  });
  MainWindow& w = open(&fake);
  entry(w, "var_restart_delay")->setText("0");
  entry(w, "var_max_rounds")->setText("10");
  button(w, "btn_start")->click();
  const std::vector<QWidget*> locked = {
      entry(w, "var_interval"),           entry(w, "var_output_dir"),
      check(w, "var_enable_43"),          check(w, "var_autorestart"),
      text_box(w, "txt_prompts"),         button_group(w, "var_mode")->button(1),
      check(w, "var_library_dedupe"),     button(w, "btn_restore_defaults"),
      button(w, "btn_choose_output_dir"),
  };
  for (QWidget* field : locked)
    EXPECT_FALSE(field->isEnabled()) << field->objectName().toStdString();
  EXPECT_TRUE(button(w, "btn_open_output_dir")->isEnabled());
  ASSERT_TRUE(wait_until([&] { return log_has("[INFO] second attempt"); }, EVENT_TIMEOUT_MS));
  EXPECT_TRUE(summaries().isEmpty());
  // The counters and the rounds bar add up the attempts; a failed round has ended too.
  EXPECT_EQ(w.total_rounds(), 3);
  EXPECT_EQ(w.total_saved(), 3);
  EXPECT_EQ(child<QProgressBar>(w, "bar_rounds")->value(), 4);
  may_end = true;
  ASSERT_TRUE(wait_idle());
  for (QWidget* field : locked)
    EXPECT_TRUE(field->isEnabled()) << field->objectName().toStdString();
  ASSERT_EQ(summaries().size(), 1);
  EXPECT_TRUE(std::regex_match(summaries()[0].toStdString(),
                               std::regex("\\[DONE\\] 本次运行：轮次 3，新保存 3 张，更新 1 "
                                          "张，跳过 1 张，丢失 3 张，失败 2 次，用时 \\d+ 秒；"
                                          "图库曾暂不可用，图片已照常保存")))
      << summaries()[0].toStdString();
  const QStringList all = text_box(w, "txt_log")->toPlainText().split(u'\n');
  EXPECT_EQ(all.value(all.size() - 2), summaries()[0]);  // the run's last line
  EXPECT_EQ(log_file_lines().back(), summaries()[0].toStdString());
}

// Every remembered field of `w` as text, by object name.
std::map<std::string, QString> remembered_fields(const MainWindow& w) {
  std::map<std::string, QString> fields;
  for (const char* name :
       {"var_start_url", "var_output_dir", "var_wait_after_submit", "var_interval",
        "var_max_rounds", "var_max_save_per_round", "var_concurrency", "var_restart_delay",
        "var_aspect_tol", "var_library_url"}) {
    fields[name] = entry(w, name)->text();
  }
  for (const char* name : {"var_enable_916", "var_require_916_portrait", "var_enable_43",
                           "var_library_dedupe", "var_autorestart"}) {
    fields[name] = check(w, name)->isChecked() ? "true" : "false";
  }
  fields["var_mode"] = QString::number(button_group(w, "var_mode")->checkedId());
  fields["txt_prompts"] = text_box(w, "txt_prompts")->toPlainText();
  return fields;
}

// Changes every remembered field of `w` away from its default.
void edit_every_field(MainWindow& w) {
  for (const char* name : {"var_wait_after_submit", "var_interval", "var_max_rounds",
                           "var_max_save_per_round", "var_concurrency", "var_restart_delay"}) {
    entry(w, name)->setText("7");
  }
  entry(w, "var_start_url")->setText("http://127.0.0.1:1/chat/");
  entry(w, "var_output_dir")->setText("/tmp/其他 目录");
  entry(w, "var_aspect_tol")->setText("0.05");
  entry(w, "var_library_url")->setText("host=db.lan dbname=pictures");
  for (const char* name : {"var_enable_916", "var_require_916_portrait", "var_enable_43",
                           "var_library_dedupe", "var_autorestart"}) {
    check(w, name)->toggle();
  }
  button_group(w, "var_mode")->button(2)->setChecked(true);
  text_box(w, "txt_prompts")->setPlainText("第一行 = x\n[second]\n\n  third; with, commas");
}

TEST_F(PanelTest, FieldsAreRememberedAtStartAndCloseAndRestoreDefaultsBringsBackTheFirstLaunch) {
  const auto defaults = remembered_fields(open());
  edit_every_field(*app);
  const auto edited = remembered_fields(*app);
  for (const auto& [name, value] : defaults) EXPECT_NE(edited.at(name), value) << name;
  app->show();
  app->close();
  app.reset();

  EXPECT_EQ(remembered_fields(open()), edited);
  EXPECT_TRUE(text_box(*app, "txt_log")->toPlainText().isEmpty());
  // The user's prompts go only when the user says so.
  desktop->answer = false;
  button(*app, "btn_restore_defaults")->click();
  EXPECT_EQ(remembered_fields(*app), edited);
  desktop->answer = true;
  button(*app, "btn_restore_defaults")->click();
  EXPECT_EQ(remembered_fields(*app), defaults);
  EXPECT_EQ(desktop->questions.size(), 2u);
  button(*app, "btn_restore_defaults")->click();  // the default prompts need no question
  EXPECT_EQ(desktop->questions.size(), 2u);

  // A Start that passes its checks remembers the fields too, without a close.
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  app.reset();
  MainWindow& w = open(&fake);
  entry(w, "var_interval")->setText("42");
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(fake.params().library_dedupe);  // as the first window left it
  MainWindow later({}, SETTINGS_FILE, std::make_unique<RecordingDesktop>());
  EXPECT_EQ(entry(later, "var_interval")->text(), "42");
}

// A shared library's address with a password is refused at Start; the field keeps what
// the user typed without the password, says under it where the password belongs, and the
// settings file never holds the password, also when the window closes first.
TEST_F(PanelTest, AnAddressWithAPasswordIsRefusedAndKeptWithoutIt) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  QLabel* note = label(w, "lbl_library_url_note");
  EXPECT_TRUE(note->isHidden());
  entry(w, "var_library_url")->setText("host=db.lan password=s3cret dbname=marlowen");
  button(w, "btn_start")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text,
            "共享图库的地址不能含密码：请把密码写进 ~/.pgpass，或放在环境变量 PGPASSWORD 中。");
  EXPECT_EQ(fake.started(), 0);
  EXPECT_EQ(entry(w, "var_library_url")->text(), "host=db.lan dbname=marlowen");
  EXPECT_FALSE(note->isHidden());
  EXPECT_TRUE(note->text().contains("~/.pgpass")) << note->text().toStdString();
  app->show();
  app->close();
  app.reset();
  EXPECT_EQ(read_file(SETTINGS_FILE).find("s3cret"), std::string::npos);
  MainWindow& later = open(&fake);
  EXPECT_EQ(entry(later, "var_library_url")->text(), "host=db.lan dbname=marlowen");

  // Closed without a Start, a URI keeps its user and settings.
  entry(later, "var_library_url")->setText("postgresql://marlowen:s3cret@db.lan/marlowen");
  app->show();
  app->close();
  app.reset();
  EXPECT_EQ(read_file(SETTINGS_FILE).find("s3cret"), std::string::npos);
  EXPECT_EQ(entry(open(), "var_library_url")->text(), "postgresql://marlowen@db.lan/marlowen");
}

TEST_F(PanelTest, AnUnreadableSettingsFileLeavesTheDefaultsAndSaysSo) {
  const auto defaults = remembered_fields(open());
  app.reset();
  // Each case has a file of its own: Qt keeps what it read of a settings file for the
  // life of the process.
  const struct {
    const char* file;
    std::function<void(const char* file)> make;
    bool logged;  // the file as a whole cannot be read
  } cases[] = {
      {"unclosed_section.ini", [](const char* f) { std::ofstream(f) << "[General\nx=1\n"; }, true},
      {"folder.ini", [](const char* f) { fs::create_directories(f); }, true},
      {"wrong_kinds.ini",
       [](const char* f) {
         std::ofstream(f) << "[General]\nvar_enable_43=maybe\nvar_mode=sideways\n"
                             "var_interval=1, 2\n";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    c.make(c.file);
    MainWindow& w = open(nullptr, c.file);
    EXPECT_EQ(remembered_fields(w), defaults);
    EXPECT_EQ(log_lines().filter("[WARN] 设置文件无法读取").size(), c.logged ? 1 : 0);
    // The next save replaces an unreadable file with one that the next launch reads.
    entry(w, "var_interval")->setText("9");
    w.show();
    w.close();
    app.reset();
    if (fs::is_directory(c.file)) continue;  // not ours to remove
    EXPECT_EQ(entry(open(nullptr, c.file), "var_interval")->text(), "9");
    app.reset();
  }
}

TEST_F(PanelTest, TheFolderChooserReplacesTheFieldUnlessCancelled) {
  MainWindow& w = open();
  const QString before = entry(w, "var_output_dir")->text();
  button(w, "btn_choose_output_dir")->click();
  EXPECT_EQ(entry(w, "var_output_dir")->text(), before);
  desktop->folder_to_choose = "/tmp/some folder";
  button(w, "btn_choose_output_dir")->click();
  EXPECT_EQ(entry(w, "var_output_dir")->text(), "/tmp/some folder");
}

TEST_F(PanelTest, OpenFolderShowsTheOutputFolderCreatingItWhenMissing) {
  MainWindow& w = open();
  const fs::path folder = fs::current_path() / "not yet" / "made";
  entry(w, "var_output_dir")->setText(QString::fromStdString(folder.string()));
  button(w, "btn_open_output_dir")->click();
  EXPECT_TRUE(fs::is_directory(folder));
  ASSERT_EQ(desktop->opened.size(), 1u);
  EXPECT_EQ(desktop->opened[0].toStdString(), folder.string());
  EXPECT_TRUE(desktop->errors.empty());

  std::ofstream("a file") << "x";
  entry(w, "var_output_dir")->setText("a file/below");
  button(w, "btn_open_output_dir")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text, "无法打开目录：a file/below");
  EXPECT_EQ(desktop->opened.size(), 1u);

  // A desktop without a program for folders is no silent failure.
  desktop->open_failure = QString::fromUtf8(NO_FOLDER_OPENER_TEXT);
  entry(w, "var_output_dir")->setText("out");
  button(w, "btn_open_output_dir")->click();
  ASSERT_EQ(desktop->errors.size(), 2u);
  EXPECT_EQ(desktop->errors[1].text,
            QStringLiteral("无法打开目录：out\n") + QString::fromUtf8(NO_FOLDER_OPENER_TEXT));
}

// Whether the desktop names a program for folders, from its answer to the question.
TEST(FolderOpenerTest, OnlyAnAnswerNamingNoProgramMeansNone) {
  testing::ensure_offscreen_application("panel_test");
  const struct {
    QStringList query;
    bool found;
  } cases[] = {
      {{"sh", "-c", "echo org.gnome.Nautilus.desktop"}, true},
      {{"sh", "-c", "echo"}, false},               // asked, and no program named
      {{"sh", "-c", "exit 3"}, true},              // the question failed: no answer
      {{"/nonexistent/xdg-mime", "query"}, true},  // the desktop cannot be asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.join(' ').toStdString());
    EXPECT_EQ(folder_opener_found(c.query), c.found);
  }
}

// One picture of a library made by a test.
struct LibraryPicture {
  const char* path;  // relative to the library's folder
  const char* prompt;
  bool on_disk = true;  // written as a small PNG file; false: the user deleted it
};

// Records `pictures` in `folder`'s library in their order, as `index` would, each with
// `bytes_each` as its length.
void make_library(const fs::path& folder, const std::vector<LibraryPicture>& pictures,
                  int64_t bytes_each = 1024) {
  std::vector<StoredPicture> rows;
  for (const LibraryPicture& picture : pictures) {
    if (picture.on_disk) write_picture(folder / picture.path, 9, 16, Qt::darkCyan);
    PictureRecord record;
    record.path = picture.path;
    record.width = 9;
    record.height = 16;
    record.png_bytes = bytes_each;
    record.prompt = picture.prompt;
    rows.push_back({0, record, iso8601_local_time()});
  }
  PictureLibrary::open(folder)->add_existing(rows);
}

// The library line follows the output folder, whether typed or chosen, and never makes
// a library of its own.
TEST_F(PanelTest, TheLibraryLineShowsTheLibraryOfEachOutputFolder) {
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

// At launch, and for each output folder chosen, the gallery shows the folder's latest
// pictures, newest first, with their prompts; rows whose file is gone, and rows that lead
// out of the folder, are left out.
TEST_F(PanelTest, TheGalleryShowsTheLatestPicturesOfTheOutputFoldersLibrary) {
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

// The library's pictures, read while a run may already save, go below the run's saves,
// each shown once.
TEST_F(PanelTest, OlderPicturesGoBelowThoseShownAndAreShownOnce) {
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

// During a run each new picture adds one to the library line; when the run ends the line
// is read again, with what other programs saved meanwhile.
TEST_F(PanelTest, TheLibraryLineCountsTheRunsSavesAndIsReadAgainWhenTheRunEnds) {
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
TEST_F(PanelTest, ClosingNeverWaitsOnALibraryRead) {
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

// The window opens within the screen's free area, and on a 1280 × 720 screen (less a task
// bar and the window's frame) every field and button can still be shown.
TEST_F(PanelTest, TheWindowFitsTheScreen) {
  MainWindow& w = open();
  const QSize small(1280, 720 - SCREEN_EDGE_ALLOWANCE);
  const QSize minimum = w.minimumSizeHint();
  EXPECT_LE(minimum.width(), small.width());
  EXPECT_LE(minimum.height(), small.height());
  const struct {
    QSize available;
    QSize expected;
  } cases[] = {
      {QSize(1920, 1080), QSize(WINDOW_WIDTH, WINDOW_HEIGHT)},
      {QSize(1280, 984), QSize(1280, WINDOW_HEIGHT)},
      {QSize(1366, 728), QSize(1300, 728 - SCREEN_EDGE_ALLOWANCE)},
      {QSize(640, 480), minimum},  // too small for the fields: they keep their room
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_window_size(c.available, minimum), c.expected)
        << c.available.width() << "x" << c.available.height();
  }
}

// Each working folder remembers its own fields; the single settings file of earlier
// versions goes to the first folder that asks.
TEST(SettingsFileTest, EachWorkingFolderHasItsOwn) {
  const fs::path root = fs::temp_directory_path() / ("settings_file_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path config = root / "config";
  fs::create_directories(config / "marlowen");
  std::ofstream(config / "marlowen" / "marlowen.ini") << "[General]\nvar_interval=42\n";
  const QByteArray previous_config = qgetenv("XDG_CONFIG_HOME");
  const fs::path previous_folder = fs::current_path();
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.string()));
  std::map<std::string, QString> files;
  for (const char* folder : {"a", "b", "a"}) {
    fs::create_directories(root / folder);
    fs::current_path(root / folder);
    const QString file = default_settings_file();
    if (files.contains(folder)) {
      EXPECT_EQ(file, files[folder]);
    }
    files[folder] = file;
  }
  fs::current_path(previous_folder);
  qputenv("XDG_CONFIG_HOME", previous_config);
  EXPECT_NE(files["a"], files["b"]);
  EXPECT_TRUE(files["a"].startsWith(QString::fromStdString((config / "marlowen").string())));
  EXPECT_EQ(QSettings(files["a"], QSettings::IniFormat).value("var_interval").toString(), "42");
  EXPECT_FALSE(fs::exists(files["b"].toStdString()));
  EXPECT_FALSE(fs::exists(config / "marlowen" / "marlowen.ini"));
  fs::remove_all(root);
}

// Qt's own buttons, as in the folder chooser and the message boxes, speak Chinese.
TEST(QtTranslationsTest, QtsOwnButtonsSpeakChinese) {
  testing::ensure_offscreen_application("panel_test");  // no window is shown
  ASSERT_TRUE(load_qt_translations(*QCoreApplication::instance()));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
  EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "查找范围：");
}

}  // namespace
}  // namespace marlowen
