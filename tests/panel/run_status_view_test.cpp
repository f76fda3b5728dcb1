// The counters' rows under the fields: the tabs' progress and no-picture warnings, the
// rounds bar and the plan line, as the run's events reach the window.
#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

using RunStatusViewTest = WindowTest;

// A tab's warning that no picture arrives shows under the counters until that tab
// receives pictures again; another tab's warning stays. A tab shows one warning at a time:
// its refused-pictures warning takes the place of its no-picture one, and clearing removes
// the one shown. Each case is one attempt of its own run.
TEST_F(RunStatusViewTest, NoPictureWarningsShowUntilPicturesComeBack) {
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

// The progress line says what each tab is doing and for how long, from the run's typed
// events; the rounds bar shows only with a round limit.
TEST_F(RunStatusViewTest, TheProgressLineAndTheRoundsBarFollowTheRunsEvents) {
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
TEST_F(RunStatusViewTest, TheTargetReachesTheRunAndThePlanLineFollowsIt) {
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

// A back-off counts down to its end and then says nothing; a page that wants a person
// names the interval of its looks.
TEST(HoldTextTest, SaysWhatThePageAsksWithItsCountdown) {
  const auto now = std::chrono::steady_clock::now();
  PageHold hold;
  hold.kind = PageHold::Kind::kBackingOff;
  hold.reason = "页面提示请求过于频繁";
  hold.text = "请稍后再试";
  hold.ends_at = now + std::chrono::milliseconds(119'500);
  EXPECT_EQ(hold_text(hold, 60, now),
            "页面提示请求过于频繁：“请稍后再试”，所有页签暂停，剩余 120 秒");
  EXPECT_EQ(hold_text(hold, 60, now + std::chrono::seconds(120)), "");
  hold.kind = PageHold::Kind::kNeedsPerson;
  EXPECT_TRUE(hold_text(hold, 30, now).endsWith("或等待每 30 秒一次的自动检查。"));
  EXPECT_EQ(hold_text(PageHold{}, 60, now), "");
}

}  // namespace
}  // namespace marlowen
