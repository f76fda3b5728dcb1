// The run's fields on Qt's offscreen platform: the record read from them, the conversion
// of each field's text, and the field a FieldError names.
#include "panel/run_form.h"

#include <gtest/gtest.h>

#include <QRadioButton>
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "panel/qt_test_util.h"
#include "worker/settings/param_help.h"

namespace marlowen {
namespace {

using testing::button_group;
using testing::check;
using testing::entry;
using testing::text_box;

class RunFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_offscreen_application("panel_test"); }

  void SetUp() override {
    window_ = std::make_unique<QWidget>();
    auto* stack = new RowStackLayout(window_.get());
    form_ = new RunForm(window_.get(), *stack, QStringLiteral("marlowen.log"));
  }
  void set(const char* name, const char* text) { entry(*window_, name)->setText(text); }

  std::unique_ptr<QWidget> window_;
  RunForm* form_ = nullptr;  // the window's
};

// The fields as the window opens hold the record's defaults, the output folder made
// absolute.
TEST_F(RunFormTest, UntouchedFieldsGiveTheDefaultRecord) {
  RunParams expected;
  expected.output_dir = std::filesystem::absolute(expected.output_dir).string();
  EXPECT_EQ(form_->params(), expected);
}

// Every field reaches its member: numbers converted, texts trimmed, the tab count raised
// to one, the tolerance clamped.
TEST_F(RunFormTest, EachFieldReachesItsMember) {
  set("var_start_url", "  http://x/  ");
  set("var_output_dir", "/abs/out");
  set("var_wait_after_submit", "12.7");
  set("var_interval", "-5");
  set("var_max_rounds", "-1");
  set("var_max_save_per_round", "７");
  set("var_concurrency", "-3");
  set("var_aspect_tol", "0.5");
  set("var_library_url", " host=/run/pg dbname=pictures ");
  set("var_page_profile", "page.json");
  button_group(*window_, "var_mode")->button(static_cast<int>(PromptMode::kCycle))->click();
  check(*window_, "var_enable_916")->setChecked(false);
  check(*window_, "var_require_916_portrait")->setChecked(false);
  check(*window_, "var_enable_43")->setChecked(true);
  check(*window_, "var_library_dedupe")->setChecked(false);
  text_box(*window_, "txt_prompts")->setPlainText(" only \n\n");
  const RunParams p = form_->params();
  EXPECT_EQ(p.start_url, "http://x/");
  EXPECT_EQ(p.output_dir, "/abs/out");
  EXPECT_EQ(p.wait_after_submit, 12);
  EXPECT_EQ(p.interval, -5);
  EXPECT_EQ(p.max_rounds, -1);
  EXPECT_EQ(p.max_save_per_round, 7);
  EXPECT_EQ(p.concurrency, 1);
  EXPECT_DOUBLE_EQ(p.aspect_tol, MAX_ASPECT_TOL);
  EXPECT_EQ(p.library_url, "host=/run/pg dbname=pictures");
  EXPECT_EQ(p.page_profile, "page.json");
  EXPECT_EQ(p.mode, PromptMode::kCycle);
  EXPECT_FALSE(p.enable_916);
  EXPECT_FALSE(p.require_916_portrait);
  EXPECT_TRUE(p.enable_43);
  EXPECT_FALSE(p.library_dedupe);
  EXPECT_EQ(p.prompts, std::vector<std::string>{"only"});
}

// The target field: empty or 0 sets none; a number sets it; a negative one is a fault of
// the record; a text is no number.
TEST_F(RunFormTest, TheTargetFieldSetsTheTargetPerPrompt) {
  const struct {
    const char* text;
    int64_t target;
    bool fault;
  } cases[] = {{"", 0, false}, {" 0 ", 0, false}, {"５０", 50, false}, {"-2", -2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set("var_target_per_prompt", c.text);
    const RunParams p = form_->params();
    EXPECT_EQ(p.target_per_prompt, c.target);
    const auto fault = run_params_fault(p);
    EXPECT_EQ(fault && std::string(fault->member) == "target_per_prompt", c.fault);
  }
  set("var_target_per_prompt", "许多");
  try {
    form_->params();
    FAIL() << "no failure";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.field(), LABEL_TARGET_PER_PROMPT);
  }
}

// A field without a number fails the record naming the field; the others are read.
TEST_F(RunFormTest, AFieldWithoutANumberIsNamed) {
  const std::pair<const char*, const char*> fields[] = {
      {"var_wait_after_submit", LABEL_WAIT_AFTER_SUBMIT},
      {"var_interval", LABEL_INTERVAL},
      {"var_max_rounds", LABEL_MAX_ROUNDS},
      {"var_max_save_per_round", LABEL_MAX_SAVE_PER_ROUND},
      {"var_concurrency", LABEL_CONCURRENCY},
      {"var_aspect_tol", LABEL_ASPECT_TOL},
  };
  for (const auto& [name, field_label] : fields) {
    SCOPED_TRACE(name);
    const QString good = entry(*window_, name)->text();
    for (const char* text : {"3 min", "", "0,03"}) {
      set(name, text);
      try {
        form_->params();
        ADD_FAILURE() << "no failure for " << text;
      } catch (const FieldError& e) {
        EXPECT_EQ(e.field(), field_label) << text;
      }
    }
    entry(*window_, name)->setText(good);
  }
}

// Each parameter the window shows explains itself, on its field and its label, from the
// help table, with the field's own default; a parameter added without help fails here.
TEST_F(RunFormTest, EveryFieldExplainsItsParameterFromTheHelpTable) {
  // Parameters the window has no field for: a prompts file is loaded into the box, and
  // only the runner writes a status file.
  const std::set<std::string> not_shown = {"prompts_file", "status_file"};
  const std::map<std::string, std::string> named = {{"auto_restart", "var_autorestart"},
                                                    {"prompts", "txt_prompts"}};
  for (const std::string& key : param_keys()) {
    if (not_shown.contains(key)) continue;
    SCOPED_TRACE(key);
    const ParamHelp* help = find_param_help(key);
    ASSERT_NE(help, nullptr);
    const auto name = named.contains(key) ? named.at(key) : "var_" + key;
    std::vector<QWidget*> shown;
    if (key == "mode") {
      for (QAbstractButton* choice : button_group(*window_, "var_mode")->buttons()) {
        shown.push_back(choice);
      }
    } else {
      shown.push_back(testing::child<QWidget>(*window_, name.c_str()));
    }
    for (const QWidget* widget : shown) {
      const std::string tip = widget->toolTip().toStdString();
      EXPECT_NE(tip.find(help->what), std::string::npos) << tip;
      EXPECT_NE(tip.find("\n默认："), std::string::npos) << tip;
    }
  }
  // A number field's label says the same as the field, with the field's default.
  const QString tip = entry(*window_, "var_wait_after_submit")->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("单位：秒\n默认：120"))) << tip.toStdString();
  bool label_explains = false;
  for (const QLabel* label : window_->findChildren<QLabel*>()) {
    if (label->text() == QString::fromUtf8(LABEL_WAIT_AFTER_SUBMIT)) {
      label_explains = label->toolTip() == tip;
    }
  }
  EXPECT_TRUE(label_explains);
  EXPECT_TRUE(check(*window_, "var_autorestart")->toolTip().endsWith(QStringLiteral("默认：勾选")));
}

}  // namespace
}  // namespace marlowen
