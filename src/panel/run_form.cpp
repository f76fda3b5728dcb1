/*
 * Builds the form row by row and turns what it shows into run parameters. Building a field also
 * registers it with remembered_ for the settings file and, where it belongs to RunParams, adds a
 * reader to readers_ that copies the widget's value into its member. params() runs those readers
 * over a default RunParams, tidies the result and expands the prompt templates; show_tidied() then
 * writes corrected values back into the entries. Buttons that need a dialog or the library only
 * emit signals, which leaves that work to the window.
 */
#include "panel/run_form.h"

#include <QBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QTextCursor>
#include <algorithm>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/text.h"
#include "library/postgres.h"
#include "worker/settings/param_help.h"
#include "worker/settings/prompt_order.h"
#include "worker/settings/prompt_template.h"
#include "worker/stop_wait.h"

namespace marlowen {

namespace {

// Natural height of the prompt box, in lines.
constexpr int PROMPT_BOX_LINES = 8;
// Entry widths, in average characters: addresses and folders are long, numbers short.
constexpr int URL_CHARS = 60;
constexpr int FOLDER_CHARS = 38;
constexpr int NUMBER_CHARS = 8;
constexpr int SHORT_NUMBER_CHARS = 6;
constexpr int PROFILE_CHARS = 18;
constexpr int LIBRARY_URL_CHARS = 24;
// How long typing in the prompt box pauses before its templates are counted again: the
// count reads the word lists.
constexpr int PROMPT_COUNT_DELAY_MS = 300;

std::string str(const QString& text) {
  return text.toStdString();
}

// `url` as the field and the settings file keep it: as typed, less any password or other
// secret it holds.
QString library_url_without_secrets(const QString& url) {
  // An address with no problem comes back exactly as typed, surrounding spaces included, so that a
  // caller can tell by comparing whether anything was taken out; trimming serves the check alone.
  const std::string typed = url.toStdString();
  if (library_url_problem(trim(typed)).empty()) return url;
  return QString::fromStdString(conninfo_without_secrets(typed));
}

// The words of each prompt mode's button.
const char* mode_text(PromptMode mode) {
  // There is no default case, so a compiler that checks switches over enumerations can point out a
  // new mode that has no words here. The empty text at the end is for a value that is none of the
  // enumerators.
  switch (mode) {
    case PromptMode::kFixed:
      return "固定";
    case PromptMode::kCycle:
      return "轮询";
    case PromptMode::kRandom:
      return "随机";
  }
  return "";
}

// A check box's default as the window says it.
QString check_default(bool checked) {
  return checked ? QStringLiteral("勾选") : QStringLiteral("不勾选");
}

// Shows the help of the parameter `key` on each of `widgets`, with the field's default.
void explain(std::initializer_list<QWidget*> widgets, std::string_view key,
             const QString& default_text) {
  const QString help = QString::fromStdString(param_help_text(key, str(default_text)));
  for (QWidget* widget : widgets) widget->setToolTip(help);
}

}  // namespace

RunForm::RunForm(QWidget* window, RowStackLayout& stack, const QString& log_name)
    : QObject(window), window_(window) {
  // The order of these calls is also the order of readers_, so when several fields hold bad
  // values, params() stops at the one built first.
  stack.add_row(build_address_row(), false);
  stack.add_row(build_mode_row(), false);
  stack.add_row(build_prompt_row(), true);
  stack.add_row(build_numbers_row(), false);
  stack.add_row(build_shapes_row(), false);
  // Must follow build_shapes_row, which makes the address entry that the note connects to.
  stack.add_row(build_library_url_note_row(), false);
  stack.add_row(build_restart_row(log_name), false);
  // Connected once all rows exist, since show_prompt_count uses the check box of the mode row as
  // well as the label and text box of the prompt row. Loading a remembered value that differs from
  // the default toggles the box too, and so brings up the count without a click.
  connect(var_expand_templates_, &QCheckBox::toggled, this, &RunForm::show_prompt_count);
}

QLineEdit* RunForm::text_field(QHBoxLayout* row, std::string RunParams::*member, const char* name,
                               int chars, const QString& value) {
  QLineEdit* entry = place(row, new_entry(window_, name, chars, value), ENTRY_GAP, ENTRY_GAP);
  remembered_.add_entry(entry);
  // The text is handed on as typed, without trimming or checking.
  readers_.push_back([entry, member](RunParams& params) { params.*member = str(entry->text()); });
  explain({entry}, param_key(member), value.isEmpty() ? QStringLiteral("（空）") : value);
  return entry;
}

QLineEdit* RunForm::number_field(QHBoxLayout* row, int64_t RunParams::*member, const char* name,
                                 const char* label_text, int before, int chars, EmptyField empty) {
  // The default comes from a fresh RunParams, so the entry, its help and the parameters agree on
  // it without a second copy of the number.
  QLineEdit* entry = labelled_entry(row, name, label_text, before, chars,
                                    QString::number(RunParams().*member), param_key(member));
  // The reader keeps `label_text` as a bare pointer and uses it whenever the form is read, so
  // callers must pass text that lives as long as the form, such as a constant.
  readers_.push_back([entry, member, label_text, empty](RunParams& params) {
    const std::string text = str(entry->text());
    // Returning early leaves the member at the value RunParams was constructed with; blanks alone
    // count as empty. Without kDefault, an empty text goes on to whole_number_field like any
    // other.
    if (empty == EmptyField::kDefault && trim(text).empty()) return;
    params.*member = whole_number_field(text, label_text);
  });
  return entry;
}

QLineEdit* RunForm::real_field(QHBoxLayout* row, double RunParams::*member, const char* name,
                               const char* label_text, int before, int chars) {
  QLineEdit* entry = labelled_entry(row, name, label_text, before, chars,
                                    QString::number(RunParams().*member), param_key(member));
  readers_.push_back([entry, member, label_text](RunParams& params) {
    const std::string text = str(entry->text());
    const auto value = parse_real(text);
    // The error carries the field's label and the text as typed, so that the message can name
    // both.
    if (!value) throw FieldError(label_text, text);
    params.*member = *value;
  });
  return entry;
}

QCheckBox* RunForm::check_field(QHBoxLayout* row, bool RunParams::*member, const char* name,
                                const char* text, int before) {
  QCheckBox* box = place(row, new_check(window_, name, text, RunParams().*member), before);
  remembered_.add_check(box);
  readers_.push_back([box, member](RunParams& params) { params.*member = box->isChecked(); });
  explain({box}, param_key(member), check_default(RunParams().*member));
  return box;
}

QLayout* RunForm::build_address_row() {
  QHBoxLayout* row = new_row();
  QLabel* url_label = place(row, label("聊天地址:"));
  // text_field explains only the entry itself, so the label in front copies the entry's tooltip.
  url_label->setToolTip(text_field(row, &RunParams::start_url, "var_start_url", URL_CHARS,
                                   QString::fromStdString(RunParams().start_url))
                            ->toolTip());
  QLabel* output_label = place(row, label("输出目录:"), 12);
  // Resolved against the working folder while the form is built, so the entry, its help and its
  // remembered default hold a full path even if RunParams has a relative one.
  const QString output_dir =
      QString::fromStdString(std::filesystem::absolute(RunParams().output_dir).string());
  var_output_dir_ =
      text_field(row, &RunParams::output_dir, "var_output_dir", FOLDER_CHARS, output_dir);
  output_label->setToolTip(var_output_dir_->toolTip());
  btn_choose_output_dir_ =
      place(row, named(new QPushButton(QStringLiteral("选择…"), window_), "btn_choose_output_dir"));
  btn_choose_output_dir_->setToolTip(QStringLiteral("选择保存图片的文件夹"));
  connect(btn_choose_output_dir_, &QPushButton::clicked, this, &RunForm::choose_output_dir_clicked);
  // editingFinished comes when Enter is pressed or the entry loses focus, not at each keystroke,
  // so the library is not looked up for half-typed folders.
  connect(var_output_dir_, &QLineEdit::editingFinished, this, &RunForm::library_place_edited);
  auto* open_dir = place(
      row, named(new QPushButton(QStringLiteral("打开目录"), window_), "btn_open_output_dir"));
  open_dir->setToolTip(QStringLiteral("在文件管理器中打开输出目录"));
  connect(open_dir, &QPushButton::clicked, this, &RunForm::open_output_dir_clicked);
  row->addStretch(1);
  return row;
}

QLayout* RunForm::build_mode_row() {
  QHBoxLayout* row = new_row();
  QLabel* mode_label = place(row, label("提示词模式:"));
  const QString mode_default = QString::fromUtf8(mode_text(RunParams().mode));
  explain({mode_label}, param_key(&RunParams::mode), mode_default);
  var_mode_ = named(new QButtonGroup(this), "var_mode");
  QStringList mode_names;  // by button id
  // Goes through the enumerators of PromptMode, so a new mode gets its button without a change
  // here; it needs its words in mode_text.
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<PromptMode>>([&](auto mode) {
    auto* choice = place(row, new QRadioButton(QString::fromUtf8(mode_text(mode.value)), window_));
    explain({choice}, param_key(&RunParams::mode), mode_default);
    // The button's id is the enumerator's value, while add_choice looks up names by position in
    // mode_names. The two agree only as long as the enumerators count 0, 1, 2 and so on in the
    // order they are described; a gap would save the wrong name.
    var_mode_->addButton(choice, static_cast<int>(mode.value));
    choice->setChecked(mode.value == RunParams().mode);
    mode_names.append(QString::fromStdString(prompt_mode_name(mode.value)));
  });
  remembered_.add_choice(var_mode_, mode_names);
  readers_.push_back([this](RunParams& params) {
    // checkedId() is -1 when no button is checked; max turns that into 0, the mode whose value is
    // 0, instead of casting -1 to a mode.
    params.mode = static_cast<PromptMode>(std::max(0, var_mode_->checkedId()));
  });
  var_expand_templates_ =
      check_field(row, &RunParams::expand_templates, "var_expand_templates", "展开模板", FIELD_GAP);
  // Left empty, the field sets no target, as 0 does.
  number_field(row, &RunParams::target_per_prompt, "var_target_per_prompt", LABEL_TARGET_PER_PROMPT,
               FIELD_GAP, SHORT_NUMBER_CHARS, EmptyField::kDefault);
  place(row, label("（多行=多提示词；轮询/随机时每行一条）"), 10, 10);
  btn_import_prompts_ =
      place(row, named(new QPushButton(QStringLiteral("导入…"), window_), "btn_import_prompts"));
  btn_import_prompts_->setToolTip(
      QStringLiteral("从文本文件读入提示词，每行一条（UTF-8 或 GB18030）"));
  connect(btn_import_prompts_, &QPushButton::clicked, this, &RunForm::import_prompts_clicked);
  row->addStretch(1);
  return row;
}

QLayout* RunForm::build_prompt_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  txt_prompts_ = named(new LinedTextEdit(PROMPT_BOX_LINES, window_), "txt_prompts");
  // The default text has to be in place before add_text, which takes what the box shows as the
  // value to restore.
  txt_prompts_->setPlainText(QString::fromUtf8(DEFAULT_PROMPT));
  row->addWidget(txt_prompts_);
  remembered_.add_text(txt_prompts_);
  explain({txt_prompts_}, param_key(&RunParams::prompts),
          QString::fromStdString(param_default_text(param_key(&RunParams::prompts))));
  // The whole box goes in as a single string, line breaks included; params() replaces it with the
  // expanded list when templates are on.
  readers_.push_back(
      [this](RunParams& params) { params.prompts = {str(txt_prompts_->toPlainText())}; });
  lbl_prompt_count_ = named(new QLabel(window_), "lbl_prompt_count");
  lbl_prompt_count_->setWordWrap(true);
  lbl_prompt_count_->setVisible(false);
  row->addWidget(lbl_prompt_count_);
  prompt_count_timer_ = new QTimer(this);
  prompt_count_timer_->setSingleShot(true);
  prompt_count_timer_->setInterval(PROMPT_COUNT_DELAY_MS);
  connect(prompt_count_timer_, &QTimer::timeout, this, &RunForm::show_prompt_count);
  // Starting a running timer begins its interval anew, so the count waits for a pause: changes at
  // 0, 200 and 400 ms lead to one count, at 700 ms.
  connect(txt_prompts_, &QPlainTextEdit::textChanged, prompt_count_timer_,
          qOverload<>(&QTimer::start));
  return row;
}

QLineEdit* RunForm::labelled_entry(QHBoxLayout* row, const char* name, const char* label_text,
                                   int before, int chars, const QString& value,
                                   std::string_view key) {
  QLabel* in_front = place(row, label(label_text), before);
  QLineEdit* entry = place(row, new_entry(window_, name, chars, value), ENTRY_GAP, ENTRY_GAP);
  // Only remembers and explains the entry; the caller adds a reader if the value belongs to
  // RunParams. The restart delay has none and is read by restart_delay().
  remembered_.add_entry(entry);
  explain({in_front, entry}, key, value);
  return entry;
}

QLayout* RunForm::build_numbers_row() {
  QHBoxLayout* row = new_row();
  number_field(row, &RunParams::wait_after_submit, "var_wait_after_submit", LABEL_WAIT_AFTER_SUBMIT,
               0, NUMBER_CHARS);
  number_field(row, &RunParams::interval, "var_interval", LABEL_INTERVAL, FIELD_GAP, NUMBER_CHARS);
  number_field(row, &RunParams::max_rounds, "var_max_rounds", LABEL_MAX_ROUNDS, FIELD_GAP,
               NUMBER_CHARS);
  number_field(row, &RunParams::max_save_per_round, "var_max_save_per_round",
               LABEL_MAX_SAVE_PER_ROUND, FIELD_GAP, NUMBER_CHARS);
  number_field(row, &RunParams::concurrency, "var_concurrency", LABEL_CONCURRENCY, FIELD_GAP,
               SHORT_NUMBER_CHARS);
  row->addStretch(1);
  return row;
}

QLayout* RunForm::build_shapes_row() {
  QHBoxLayout* row = new_row();
  check_field(row, &RunParams::enable_916, "var_enable_916", "保留 9:16", 0);
  check_field(row, &RunParams::require_916_portrait, "var_require_916_portrait", "9:16 仅竖版", 8);
  check_field(row, &RunParams::enable_43, "var_enable_43", "保留 4:3", FIELD_GAP);
  real_field(row, &RunParams::aspect_tol, "var_aspect_tol", LABEL_ASPECT_TOL, FIELD_GAP,
             SHORT_NUMBER_CHARS);
  check_field(row, &RunParams::library_dedupe, "var_library_dedupe", "跨运行去重", FIELD_GAP);
  QLabel* library_url_label = place(row, label("共享图库:"), FIELD_GAP);
  // Built by hand instead of with text_field, which would register the entry without the filter
  // that keeps secrets out of the settings file.
  var_library_url_ = place(row, new_entry(window_, "var_library_url", LIBRARY_URL_CHARS, QString()),
                           ENTRY_GAP, ENTRY_GAP);
  // A password must not reach the settings file in the clear: Start refuses an address
  // with one, and the file keeps the address without it.
  remembered_.add_entry(var_library_url_, library_url_without_secrets);
  // Passes the address on unfiltered, so that the check at Start sees what was really typed.
  readers_.push_back(
      [this](RunParams& params) { params.library_url = str(var_library_url_->text()); });
  var_library_url_->setPlaceholderText(QStringLiteral("留空：输出目录中的图库文件"));
  connect(var_library_url_, &QLineEdit::editingFinished, this, &RunForm::library_place_edited);
  explain({library_url_label, var_library_url_}, param_key(&RunParams::library_url),
          QStringLiteral("（空）"));
  row->addStretch(1);
  return row;
}

QLayout* RunForm::build_library_url_note_row() {
  QHBoxLayout* row = new_row();
  row->setContentsMargins(ROW_GAP_X, 0, ROW_GAP_X, 0);  // no height while the note is hidden
  lbl_library_url_note_ = place(
      row, named(new QLabel(QString::fromUtf8(LIBRARY_URL_NOTE), window_), "lbl_library_url_note"));
  lbl_library_url_note_->setStyleSheet(QStringLiteral("color: #b00020;"));
  lbl_library_url_note_->hide();
  row->addStretch(1);
  // textEdited is emitted for the user's own edits and not for setText, so the note stays up after
  // the program has changed the address and goes once the user edits it.
  connect(var_library_url_, &QLineEdit::textEdited, lbl_library_url_note_, &QLabel::hide);
  return row;
}

void RunForm::take_secrets_out_of_library_url() {
  const QString kept = library_url_without_secrets(var_library_url_->text());
  // Returns without touching the note, so one shown by an earlier call stays until the address is
  // edited.
  if (kept == var_library_url_->text()) return;
  // setText also clears the entry's undo history, so undo does not bring the removed part back.
  var_library_url_->setText(kept);
  lbl_library_url_note_->show();
}

QLayout* RunForm::build_restart_row(const QString& log_name) {
  QHBoxLayout* row = new_row();
  // This box and the delay after it belong to RunnerParams rather than RunParams, so neither adds
  // a reader and params() does not report them.
  var_autorestart_ =
      place(row, new_check(window_, "var_autorestart", "崩溃自动重启", DEFAULT_AUTORESTART));
  remembered_.add_check(var_autorestart_);
  explain({var_autorestart_}, param_key(&RunnerParams::auto_restart),
          check_default(DEFAULT_AUTORESTART));
  var_restart_delay_ = labelled_entry(row, "var_restart_delay", LABEL_RESTART_DELAY, 8,
                                      SHORT_NUMBER_CHARS, QString::number(DEFAULT_RESTART_DELAY),
                                      param_key(&RunnerParams::restart_delay));
  QLabel* profile_label = place(row, label("页面配置:"), FIELD_GAP);
  var_page_profile_ =
      text_field(row, &RunParams::page_profile, "var_page_profile", PROFILE_CHARS, QString());
  var_page_profile_->setPlaceholderText(QStringLiteral("内置"));
  profile_label->setToolTip(var_page_profile_->toolTip());
  auto* choose_profile = place(
      row, named(new QPushButton(QStringLiteral("选择…"), window_), "btn_choose_page_profile"));
  choose_profile->setToolTip(QStringLiteral("选择页面配置文件（JSON）"));
  connect(choose_profile, &QPushButton::clicked, this, &RunForm::choose_page_profile_clicked);
  btn_choose_page_profile_ = choose_profile;
  place(row, new QLabel(QStringLiteral("日志文件: %1（保存在 logs/）").arg(log_name), window_), 12,
        12);
  row->addStretch(1);
  return row;
}

std::vector<std::string> RunForm::show_tidied(const RunParams& params) {
  std::vector<std::string> said;
  // Found by object name, because build_numbers_row keeps no pointer to it. The name must match
  // the one given there: findChild returns null for an unknown name, and the result is used
  // unchecked.
  QLineEdit* tabs = window_->findChild<QLineEdit*>(QStringLiteral("var_concurrency"));
  // `params` has been tidied while the entry still shows what was typed, so a difference means a
  // correction: with "0" typed and 1 in `params`, the entry becomes 1 and a line says so. Text
  // that does not parse counts as different too.
  if (parse_whole_number(str(tabs->text())) != params.concurrency) {
    tabs->setText(QString::number(params.concurrency));
    said.push_back("[INFO] 并行页签数至少为 1，已改为 " + std::to_string(params.concurrency) +
                   "。");
  }
  QLineEdit* tol = window_->findChild<QLineEdit*>(QStringLiteral("var_aspect_tol"));
  // An exact comparison of doubles works here because an uncorrected value came from parsing this
  // same text. If 0.5 was cut to 0.2, the two differ, and the entry and the message both show 0.2.
  if (parse_real(str(tol->text())) != params.aspect_tol) {
    tol->setText(QString::number(params.aspect_tol));
    said.push_back("[INFO] 容差应在 0.005~0.2 之间，已改为 " + str(tol->text()) + "。");
  }
  return said;
}

void RunForm::show_prompt_count() {
  lbl_prompt_count_->setVisible(var_expand_templates_->isChecked());
  // With templates off the label is hidden, so a timer set off by typing ends here without reading
  // the word lists.
  if (!var_expand_templates_->isChecked()) return;
  QString text;
  try {
    const uint64_t count = count_prompt_templates(str(txt_prompts_->toPlainText()), WILDCARDS_DIR);
    // Beyond the limit the label names the limit instead of the count.
    text = count > MAX_EXPANDED_PROMPTS
               ? QStringLiteral("展开后超过 %1 条提示词").arg(MAX_EXPANDED_PROMPTS)
               : QStringLiteral("展开后共 %1 条提示词").arg(count);
  } catch (const PromptTemplateError& e) {
    // A half-typed template is normal while the user writes, so its error appears in the label
    // rather than in a message box.
    text = QString::fromStdString(e.what());
  }
  lbl_prompt_count_->setText(text);
}

QLabel* RunForm::label(const char* text) {
  return new QLabel(QString::fromUtf8(text), window_);
}

RunParams RunForm::params() const {
  RunParams params;
  // A reader that meets a bad value throws, which leaves through here, so the caller gets either a
  // complete set of parameters or none.
  for (const FieldReader& read : readers_) read(params);
  // Runs after all the readers, so that it sees the values as a whole and overrides what was
  // typed.
  tidy_run_params(params);
  if (params.expand_templates) {
    params.prompts = expand_prompt_templates(str(txt_prompts_->toPlainText()), WILDCARDS_DIR);
  }
  return params;
}

int64_t RunForm::restart_delay() const {
  // Text that is no whole number is left to whole_number_field; a number out of range is pulled in
  // without a message, so -5 gives 0. The entry keeps showing what was typed.
  return std::clamp<int64_t>(
      whole_number_field(str(var_restart_delay_->text()), LABEL_RESTART_DELAY), 0,
      LONGEST_WAIT_SEC);
}

QString RunForm::output_dir() const {
  return var_output_dir_->text().trimmed();
}

QString RunForm::library_url() const {
  return var_library_url_->text().trimmed();
}

void RunForm::set_output_dir(const QString& folder) {
  // setText does not emit editingFinished, so library_place_edited does not follow from this call;
  // a caller that wants the library read again has to see to it.
  var_output_dir_->setText(folder);
}

void RunForm::replace_prompts(const QString& text) {
  // Replacing the selection through a cursor keeps the box's undo history, which setPlainText
  // would clear, so the user can get the former prompts back. The change still emits textChanged
  // and so renews the count.
  QTextCursor cursor(txt_prompts_->document());
  cursor.select(QTextCursor::Document);
  cursor.insertText(text);
}

bool RunForm::prompts_are_default() const {
  return txt_prompts_->toPlainText() == QString::fromUtf8(DEFAULT_PROMPT);
}

void RunForm::set_page_profile(const QString& file) {
  var_page_profile_->setText(file);
}

QString RunForm::page_profile() const {
  return var_page_profile_->text().trimmed();
}

void RunForm::set_editable(bool editable) {
  // Covers the entries, check boxes, mode buttons and prompt box, all of them registered as
  // remembered. The buttons below change fields but hold no value, so they are switched one by
  // one; the button that opens the output folder changes nothing and stays usable.
  remembered_.set_enabled(editable);
  btn_choose_output_dir_->setEnabled(editable);
  btn_choose_page_profile_->setEnabled(editable);
  btn_import_prompts_->setEnabled(editable);
}

}  // namespace marlowen
