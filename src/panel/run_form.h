// The run's settings as the window shows them: every field in its rows, the run record
// read from them, and their remembered values.
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/remembered_fields.h"
#include "panel/widgets.h"
#include "worker/settings/run_params.h"

namespace marlowen {

// The fields of a run. GUI thread only. Its widgets are children of the window given at
// construction and owned by Qt; each carries an object name (a field of the run record
// `var_` and its member's name, the prompt box `txt_prompts`, the buttons `btn_…`), by
// which tests, tools and the remembered settings find it.
// The note under the shared library's address once a password was taken out of it.
inline constexpr const char* LIBRARY_URL_NOTE =
    "共享图库地址中的密码已删去，不会保存：密码请写进 ~/.pgpass，或放在环境变量 PGPASSWORD "
    "中（其他机密写进 ~/.pg_service.conf）。";

class RunForm final : public QObject {
  Q_OBJECT

 public:
  // Makes the fields, holding the defaults, and adds their rows to `stack`, top to
  // bottom; `log_name` is the log file's name that the restart row shows.
  RunForm(QWidget* window, RowStackLayout& stack, const QString& log_name);

  // The run record from the fields, the prompt box's templates expanded when 展开模板 is
  // checked. Throws FieldError naming the first field that holds no number, and
  // PromptTemplateError when the box's templates cannot be expanded.
  RunParams params() const;
  // The restart delay in whole seconds, clamped into [0, LONGEST_WAIT_SEC] as the
  // worker's waits are. Throws FieldError when the field holds no number.
  int64_t restart_delay() const;
  bool autorestart() const { return var_autorestart_->isChecked(); }
  // The output folder as the field holds it, without blanks around it.
  QString output_dir() const;
  // The shared library's address as the field holds it, without blanks around it; empty:
  // the output folder's own library file.
  QString library_url() const;
  void set_output_dir(const QString& folder);
  // The page profile file as the field holds it, without blanks around it; empty: the
  // built-in profile.
  QString page_profile() const;
  void set_page_profile(const QString& file);
  // Puts `text` in the prompt box in place of what it held; an undo in the box brings that
  // back.
  void replace_prompts(const QString& text);
  // True while the prompt box holds the default prompt.
  bool prompts_are_default() const;
  // When the shared library's address holds a password (or another secret), takes it out
  // of the field, keeping the rest as typed, and says under the field that it was taken
  // out and where it belongs, until the field is edited.
  void take_secrets_out_of_library_url();

  // Shows the fields remembered in `settings`; false, leaving the defaults, when they
  // cannot be read.
  bool load(QSettings& settings) const { return remembered_.load(settings); }
  // Remembers the fields in `settings`; false when they cannot be written.
  bool save(QSettings& settings) const { return remembered_.save(settings); }
  void restore_defaults() const { remembered_.restore_defaults(); }
  // Shows in their fields the values that `params` (read by params()) took in place of
  // what was typed: a tab count below one, a tolerance outside its range. Returns a line
  // for each, saying what became of it.
  std::vector<std::string> show_tidied(const RunParams& params);
  // Lets the fields take edits, or not while a run reads them.
  void set_editable(bool editable);

 signals:
  void choose_output_dir_clicked();
  void open_output_dir_clicked();
  void choose_page_profile_clicked();
  void import_prompts_clicked();
  // The user has finished editing the output folder's field or the shared library's.
  void library_place_edited();

 private:
  // One row of the window each, top to bottom; they set the fields they create.
  QLayout* build_address_row();
  QLayout* build_mode_row();
  QLayout* build_prompt_row();
  QLayout* build_numbers_row();
  QLayout* build_shapes_row();
  QLayout* build_library_url_note_row();
  QLayout* build_restart_row(const QString& log_name);
  QLabel* label(const char* text);
  // Adds `label_text`, `before` pixels after what precedes it, and an entry of `chars`
  // characters holding `value`, named `name`, which is remembered; both show the help of
  // the parameter `key` with `value` as its default. Returns the entry.
  QLineEdit* labelled_entry(QHBoxLayout* row, const char* name, const char* label_text, int before,
                            int chars, const QString& value, std::string_view key);

  // What an empty number field stands for.
  enum class EmptyField {
    kNoNumber,  // a field without a number, as any other text that is none
    kDefault,   // the member's default
  };
  // Each field_ makes a field of `row` that stands for `member` of the run record: it is
  // remembered, and params() reads it into the record. A field without a label holds
  // `value`; one with a label, `label_text`, holds the member's default and names itself
  // by the label in a FieldError.
  QLineEdit* text_field(QHBoxLayout* row, std::string RunParams::*member, const char* name,
                        int chars, const QString& value);
  QLineEdit* number_field(QHBoxLayout* row, int64_t RunParams::*member, const char* name,
                          const char* label_text, int before, int chars,
                          EmptyField empty = EmptyField::kNoNumber);
  QLineEdit* real_field(QHBoxLayout* row, double RunParams::*member, const char* name,
                        const char* label_text, int before, int chars);
  QCheckBox* check_field(QHBoxLayout* row, bool RunParams::*member, const char* name,
                         const char* text, int before);

  // Says under the prompt box how many prompts its templates stand for, or why they
  // cannot be expanded; hidden while 展开模板 is not checked.
  void show_prompt_count();

  // Sets one member of the run record from its field; throws FieldError for a field that
  // holds no number.
  using FieldReader = std::function<void(RunParams&)>;

  QWidget* window_;
  RememberedFields remembered_;
  std::vector<FieldReader> readers_;  // one per field of the record, top to bottom
  QLineEdit* var_output_dir_ = nullptr;
  QCheckBox* var_autorestart_ = nullptr;
  QLineEdit* var_restart_delay_ = nullptr;
  QButtonGroup* var_mode_ = nullptr;  // button ids are PromptMode values
  QLineEdit* var_library_url_ = nullptr;
  QLabel* lbl_library_url_note_ = nullptr;  // under the address, hidden but for a secret taken out
  QLineEdit* var_page_profile_ = nullptr;
  QCheckBox* var_expand_templates_ = nullptr;
  QPlainTextEdit* txt_prompts_ = nullptr;
  QLabel* lbl_prompt_count_ = nullptr;
  // Counts the box's prompts once typing pauses, not at every key.
  QTimer* prompt_count_timer_ = nullptr;
  QPushButton* btn_choose_output_dir_ = nullptr;
  QPushButton* btn_choose_page_profile_ = nullptr;
  QPushButton* btn_import_prompts_ = nullptr;
};

}  // namespace marlowen
