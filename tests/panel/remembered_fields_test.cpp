// The fields remembered per working folder: at Start and close, back to their defaults,
// and a settings file that cannot be read.
#include "panel/window_test_fixture.h"

namespace marlowen {
namespace {

using RememberedFieldsTest = WindowTest;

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
                           "var_library_dedupe", "var_open_pictures", "var_autorestart"}) {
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
                           "var_library_dedupe", "var_open_pictures", "var_autorestart"}) {
    check(w, name)->toggle();
  }
  button_group(w, "var_mode")->button(2)->setChecked(true);
  text_box(w, "txt_prompts")->setPlainText("第一行 = x\n[second]\n\n  third; with, commas");
}

TEST_F(RememberedFieldsTest,
       FieldsAreRememberedAtStartAndCloseAndRestoreDefaultsBringsBackTheFirstLaunch) {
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

TEST_F(RememberedFieldsTest, AnUnreadableSettingsFileLeavesTheDefaultsAndSaysSo) {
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

}  // namespace
}  // namespace marlowen
