// The main window through its own widgets: Start and Stop, the attempts and their
// restarts, the log view, the fields a run locks, the folder buttons and the screen it fits.
#include "panel/window_test_fixture.h"

// Fontconfig, which Qt uses to find fonts, keeps pattern caches to the end of the process
// without freeing them; those are not ours to fix. Once for the whole test program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace marlowen {
namespace {

using MainWindowTest = WindowTest;

TEST_F(MainWindowTest, OpensIdleWithEveryDefault) {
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
TEST_F(MainWindowTest, UntouchedPanelStartsWithTheDefaultRecord) {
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

TEST_F(MainWindowTest, StartChecksTheAddressAndThePrompts) {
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
TEST_F(MainWindowTest, APageProfileThatCannotServeStopsStartAndOneThatCanReachesTheRun) {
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
TEST_F(MainWindowTest, TemplatesAreCountedAsTypedAndExpandedAtStart) {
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

// A box whose prompts would need gigabytes (sixteen references to a word list of two
// 64 KiB entries: 65,536 prompts of 1 MiB each) is refused at once, in the line under the
// box and at Start, naming its line, before anything is expanded: nothing starts and the
// window stays.
TEST_F(MainWindowTest, ABoxOfLongPromptsIsRefusedBeforeItIsExpanded) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag&, StatQueue&) {
    return end_at_once(log_q, "[DONE] fake");
  });
  MainWindow& w = open(&fake);
  fs::create_directory("wildcards");
  std::ofstream("wildcards/长.txt") << std::string(64 * 1024, 'a') << '\n'
                                    << std::string(64 * 1024, 'b') << '\n';
  QString box = QStringLiteral("短\n");
  for (int i = 0; i < 16; ++i) box += QStringLiteral("__长__");
  text_box(w, "txt_prompts")->setPlainText(box);
  check(w, "var_expand_templates")->setChecked(true);
  QLabel* count = label(w, "lbl_prompt_count");
  const QString refused = QStringLiteral("提示词第 2 行第 1 列：展开后的提示词共超过 64 MiB");
  ASSERT_TRUE(wait_until([&] { return count->text() == refused; }, EVENT_TIMEOUT_MS))
      << count->text().toStdString();
  button(w, "btn_start")->click();
  ASSERT_EQ(desktop->errors.size(), 1u);
  EXPECT_EQ(desktop->errors[0].text, refused);
  EXPECT_EQ(fake.started(), 0);
  EXPECT_TRUE(button(w, "btn_start")->isEnabled());
}

// 导入… puts a prompts file's lines in the box (GB18030 as Chinese editors save it), an
// undo brings the box back, and a file that is no text is named in the error box.
TEST_F(MainWindowTest, ImportLoadsAPromptsFileIntoTheBox) {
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

TEST_F(MainWindowTest, ANumberFieldWithoutANumberIsNamedAndNothingStarts) {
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
TEST_F(MainWindowTest, TheRestartDelayIsHeldBetweenZeroAndTheLongestWait) {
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

TEST_F(MainWindowTest, StartIsDisabledUntilTheRunEndsAndStopEndsIt) {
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

// A page that wants a person: the window says so in red above the counters with the
// page's words and offers 继续, and the desktop hears of it, and of the run's end.
TEST_F(MainWindowTest, APageThatWantsAPersonIsShownWithContinueAndTheDesktopHearsOfIt) {
  FakeAttempts fake([](int, LogQueue& log_q, StopFlag& stop, StatQueue& stat_q) {
    PageHold hold;
    hold.kind = PageHold::Kind::kNeedsPerson;
    hold.label = "p1";
    hold.reason = "页面要求登录或验证";
    hold.text = "请先登录";
    stat_q.push(hold);
    return run_until_stopped(log_q, stop);
  });
  MainWindow& w = open(&fake);
  QLabel* hold = label(w, "lbl_page_hold");
  QPushButton* resume = button(w, "btn_resume");
  EXPECT_TRUE(hold->isHidden());
  EXPECT_TRUE(resume->isHidden());
  button(w, "btn_start")->click();
  ASSERT_TRUE(wait_until([&] { return !hold->isHidden(); }, EVENT_TIMEOUT_MS));
  EXPECT_EQ(hold->text(),
            "页面要求登录或验证：“请先登录”。请在浏览器中登录或完成验证后按“继续”，或等待每 60 "
            "秒一次的自动检查。");
  EXPECT_FALSE(resume->isHidden());
  ASSERT_EQ(desktop->notices.size(), 1u);
  EXPECT_EQ(desktop->notices[0],
            std::pair(QStringLiteral("Marlowen：页面要求登录或验证"), QStringLiteral("请先登录")));
  resume->click();
  EXPECT_TRUE(log_has("[INFO] 已按“继续”，重新检查页面…"));
  button(w, "btn_stop")->click();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(hold->isHidden());
  ASSERT_EQ(desktop->notices.size(), 2u);
  EXPECT_EQ(desktop->notices[1].first, "Marlowen：运行已结束");
}

// A failure of several lines shows as several lines; without restart the run ends there.
TEST_F(MainWindowTest, AFailedAttemptWithoutRestartReportsOnceAndGivesStartBack) {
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
TEST_F(MainWindowTest, AutomaticRestartAddsTheAttemptsUpInTheCounters) {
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

// 登录 opens a browser of its own; a Start pressed meanwhile waits until that browser
// has closed (here by 停止), and the run then starts by itself.
TEST_F(MainWindowTest, AStartDuringASignInWaitsForItsBrowserToClose) {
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
TEST_F(MainWindowTest, ACheckPageEndsByItselfOrSaysWhyItCouldNot) {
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

// Stop cuts the restart delay short: one of ten minutes would outlast the test.
TEST_F(MainWindowTest, StopDuringTheRestartDelayStartsNoNewAttempt) {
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
TEST_F(MainWindowTest, ALaterStartKeepsEarlierLinesAndTakesTheEditedFields) {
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
TEST_F(MainWindowTest, StartStopCrashAndRestartLinesReachTheLogFile) {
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
TEST_F(MainWindowTest, AFailureNoRestartCanCureIsReportedOnceWithoutRestart) {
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

// Closing the program during a run, or a second press of Stop, cancels the attempt even
// when its round ignores the stop flag: its clean-up runs (where the worker closes its
// browser) and the run ends. The first press of Stop turns the button into "立即停止".
// Either way the log file says why the run ended, and ends with the run's summary.
TEST_F(MainWindowTest, WindUpAndASecondStopAbortTheRunningAttempt) {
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
TEST_F(MainWindowTest, ThePromptBoxAndTheLogViewShareTheSpareHeight) {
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

TEST_F(MainWindowTest, TheLogViewFollowsItsEnd) {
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
TEST_F(MainWindowTest, TheLogViewKeepsItsLatestLinesAndStaysWhereTheReaderIs) {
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

// While a run goes on the fields it will not read again take no edits; when it ends, they
// come back and one line sums the run up across its attempts.
TEST_F(MainWindowTest, ARunLocksTheFieldsAndEndsWithASummary) {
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

// A shared library's address with a password is refused at Start; the field keeps what
// the user typed without the password, says under it where the password belongs, and the
// settings file never holds the password, also when the window closes first.
TEST_F(MainWindowTest, AnAddressWithAPasswordIsRefusedAndKeptWithoutIt) {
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

TEST_F(MainWindowTest, TheFolderChooserReplacesTheFieldUnlessCancelled) {
  MainWindow& w = open();
  const QString before = entry(w, "var_output_dir")->text();
  button(w, "btn_choose_output_dir")->click();
  EXPECT_EQ(entry(w, "var_output_dir")->text(), before);
  desktop->folder_to_choose = "/tmp/some folder";
  button(w, "btn_choose_output_dir")->click();
  EXPECT_EQ(entry(w, "var_output_dir")->text(), "/tmp/some folder");
}

TEST_F(MainWindowTest, OpenFolderShowsTheOutputFolderCreatingItWhenMissing) {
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

// The window opens within the screen's free area, and on a 1280 × 720 screen (less a task
// bar and the window's frame) every field and button can still be shown.
TEST_F(MainWindowTest, TheWindowFitsTheScreen) {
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

}  // namespace
}  // namespace marlowen
