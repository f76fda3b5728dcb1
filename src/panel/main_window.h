// The control panel: the program's one window with every setting of a run, the prompt
// box, Start and Stop, the counters and the log view, and the supervision of the
// background run that Start launches.
#pragma once

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/status_events.h"
#include "panel/gallery.h"
#include "panel/library_reader.h"
#include "panel/library_summary.h"
#include "panel/remembered_fields.h"
#include "panel/run_summary.h"
#include "panel/run_thread.h"
#include "panel/widgets.h"
#include "worker/run_params.h"

namespace marlowen {

// The publisher's home page, shown in the window's title.
inline constexpr const char* PUBLISHER_ADDRESS = "https://github.com/marlowen/marlowen";
// The fields keep the 1000 pixels they are laid out for; the gallery takes the rest.
inline constexpr int WINDOW_WIDTH = 1300;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int GALLERY_WIDTH = 300;
// Room kept free of a screen's available area for the window's frame and title bar.
inline constexpr int SCREEN_EDGE_ALLOWANCE = 40;

// The size the window opens at on a screen whose free area (without task bars) is
// `available`: WINDOW_WIDTH × WINDOW_HEIGHT where that fits with its frame, else what
// fits, but never below `minimum`, the room its fields need.
QSize first_window_size(const QSize& available, const QSize& minimum);
// How often the window takes what the run has queued: often enough to feel live, rare
// enough to cost nothing.
inline constexpr std::chrono::milliseconds DRAIN_PERIOD{200};
// How long the end of the program waits for an active run to wind up (browser closed,
// log file closed) before it exits anyway; the program must be gone within 3 seconds.
inline constexpr std::chrono::milliseconds WIND_UP_BOUND{2500};

// The window. Created, used and destroyed on the GUI thread only; its widgets are
// children of it and owned by Qt. It owns (jointly with each run thread) the log queue,
// the status queue and the stop flag; a run thread that outlives the window keeps them.
// The output folder's library is read on a thread of the window's own, which the window
// waits for when it is destroyed.
//
// Each field and button carries an object name (the `var_`, `txt_`, `btn_` and `lbl_`
// names below, without the trailing underscore), by which tests, tools and the
// remembered settings find it.
class App : public QWidget {
  Q_OBJECT

 public:
  // `attempt` runs one attempt of a run; empty means run_worker_attempt (the real worker).
  // `settings_file` is where the fields are remembered; empty means
  // default_settings_file(). Creates the "logs" folder (throws
  // std::filesystem::filesystem_error when it cannot), shows the remembered fields (or,
  // when the file cannot be read, the defaults and a log line saying so), starts reading
  // the output folder's library and schedules the first drain DRAIN_PERIOD later.
  explicit App(AttemptFn attempt = {}, QString settings_file = {});

  // Ends the run under way, if any, at the end of the program: sets the stop flag,
  // aborts the attempt (the worker closes its browser and log file) and waits for the
  // run thread at most `bound`. True when no run thread is left.
  bool wind_up(std::chrono::milliseconds bound = WIND_UP_BOUND);

  // The settings file of the working folder (the current one): each working folder
  // remembers its own fields, in marlowen/folders/{folder's name}-{key of its path}.ini in
  // the user's configuration folder. The one file of earlier versions, marlowen/marlowen.ini,
  // becomes the file of the first working folder that asks for one. Never fails; a file
  // that cannot be moved stays where it is.
  static QString default_settings_file();

  const std::filesystem::path& log_file_path() const { return log_file_path_; }
  const QString& settings_file() const { return settings_file_; }
  int64_t total_rounds() const { return total_rounds_; }
  int64_t total_saved() const { return total_saved_; }

 protected:
  // Shows a modal error box. Tests override it to keep boxes from blocking.
  virtual void show_error(const QString& title, const QString& text);
  // The folder the user picks in the platform's folder dialog, which opens at the output
  // folder; empty when cancelled.
  virtual QString ask_output_folder();
  // Asks `question` with Yes and No; true for Yes.
  virtual bool confirm(const QString& question);
  // Opens `path`, a folder or a picture, in the desktop's file manager or viewer; false
  // when that fails.
  virtual bool open_externally(const QString& path);
  // Remembers the fields before the window closes.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();
  // One row of the window each, top to bottom; they set the widget fields they create.
  QLayout* build_address_row();
  QLayout* build_mode_row();
  QLayout* build_prompt_row();
  QLayout* build_numbers_row();
  QLayout* build_shapes_row();
  QLayout* build_restart_row();
  QLayout* build_buttons_row();
  QLayout* build_progress_row();
  QLayout* build_log_row();
  QWidget* build_gallery_panel();
  QLabel* label(const char* text);
  // Adds `label`, `before` pixels after what precedes it, and an entry of `chars`
  // characters holding `value`, named `name`; returns the entry.
  QLineEdit* number_entry(QHBoxLayout* row, const char* name, const char* label_text, int before,
                          int chars, const QString& value);

  // The command of "选择…".
  void choose_output_dir();
  // The command of "打开目录": creates the output folder when missing and shows it.
  void open_output_dir();
  // The output folder as the field holds it, without blanks around it.
  QString output_dir_text() const;
  // Reads the output folder's library again when the field names another folder than the
  // one the library line shows.
  void output_dir_edited();
  // Reads the output folder's library off the GUI thread and shows its line when done.
  // With `with_gallery`, the gallery is emptied at once and shows the library's latest
  // pictures when they are read (below any picture a run saved meanwhile). A read's
  // result that arrives after a later read began is dropped; the later read then also
  // fills the gallery when the earlier one was to.
  void read_library(bool with_gallery);
  void show_library(LibrarySummary summary);
  // Keeps the library line current during a run: a new picture adds one and its file's
  // length (an upgrade's change of length shows with the next read, when the run ends).
  void count_library_save(const PictureSaved& saved);
  // The command of "开始": checks the fields and starts a run thread.
  void start();
  // The command of "停止": the first press asks the run to end after its current rounds
  // (a prompt not yet submitted is not submitted) and turns the button into "立即停止";
  // the second ends the run at once, the rounds under way included.
  void stop();
  void stop_now();
  // Takes everything the run has queued and schedules the next drain.
  void drain_queues();
  // Shows the lines and totals queued so far; never waits.
  void take_queued();
  // The run thread has made its last act: shows what it queued and gives Start back.
  void on_run_ended();
  // The command of "恢复默认".
  void restore_defaults();
  void load_settings();
  void save_settings();

  // The run record from the fields. Throws FieldError naming the first field that
  // holds no number.
  RunParams collect_params() const;
  // The restart delay in whole seconds, clamped into [0, LONGEST_WAIT_SEC] as the
  // worker's waits are. Throws FieldError when the field holds no number.
  int64_t restart_delay() const;
  void append_log(const QString& msg);
  // Shows the run's rounds and saves so far, across its attempts.
  void show_totals();
  // Switches Start, Stop and the fields between a run under way and none: the run reads
  // the fields only at Start, so they take no edits while it goes on.
  void show_running(bool running);
  void show_status_event(const StatusEvent& event);
  // Rewrites the progress line from what each tab is doing now.
  void show_progress();

  AttemptFn attempt_;
  std::shared_ptr<RunThread> worker_thread_;  // the latest Start's run; never cleared
  std::shared_ptr<StopFlag> stop_event_ = std::make_shared<StopFlag>();
  std::shared_ptr<LogQueue> log_q_ = std::make_shared<LogQueue>();
  std::shared_ptr<StatQueue> stat_q_ = std::make_shared<StatQueue>();
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::filesystem::path log_file_path_;
  QString settings_file_;
  RememberedFields remembered_;
  RunSummary summary_;
  std::map<std::string, TabActivity> activities_;  // by tab label
  std::map<int64_t, QString> prompts_by_round_;    // for the gallery's tooltips
  // The library line's reads: one at a time, in the order asked; never waited for.
  LibraryReader library_reader_{this};
  uint64_t library_reads_ = 0;        // reads begun; a result shows only if it is the last's
  bool library_gallery_due_ = false;  // the next result also fills the gallery
  QString library_folder_;            // the folder of the latest read
  LibrarySummary library_;            // what the line shows (without its pictures)

  // The panel's fields and widgets, created by build_ui().
  QLineEdit* var_start_url_ = nullptr;
  QLineEdit* var_output_dir_ = nullptr;
  QLineEdit* var_wait_after_submit_ = nullptr;
  QLineEdit* var_interval_ = nullptr;
  QLineEdit* var_max_rounds_ = nullptr;
  QLineEdit* var_max_save_per_round_ = nullptr;
  QLineEdit* var_concurrency_ = nullptr;
  QCheckBox* var_autorestart_ = nullptr;
  QLineEdit* var_restart_delay_ = nullptr;
  QButtonGroup* var_mode_ = nullptr;  // button ids index RUN_MODES
  QCheckBox* var_enable_916_ = nullptr;
  QCheckBox* var_require_916_portrait_ = nullptr;
  QCheckBox* var_enable_43_ = nullptr;
  QLineEdit* var_aspect_tol_ = nullptr;
  QCheckBox* var_library_dedupe_ = nullptr;
  QPlainTextEdit* txt_prompts_ = nullptr;
  LogView* txt_log_ = nullptr;
  QPushButton* btn_start_ = nullptr;
  QPushButton* btn_stop_ = nullptr;
  QLabel* lbl_stat_ = nullptr;
  // Under the counters: the output folder's library, its pictures and their bytes; the
  // tooltip says why when it cannot be read.
  QLabel* lbl_library_ = nullptr;
  // Under the counters, in red: the tabs' warnings that no picture arrives any more,
  // one line each, until a picture arrives again. Hidden while there is none.
  QLabel* lbl_warning_ = nullptr;
  QPushButton* btn_restore_defaults_ = nullptr;
  QLabel* lbl_progress_ = nullptr;
  QProgressBar* bar_rounds_ = nullptr;  // shown when the run has a round limit
  Gallery* gallery_ = nullptr;
  QPushButton* btn_choose_output_dir_ = nullptr;
};

// Makes Qt's own dialogs and buttons (the folder chooser, message boxes) speak Chinese
// with Qt's translations from the system (Debian's qt6-translations-l10n), loaded into
// `app`. False, leaving them in English, when the translations are not installed.
bool load_qt_translations(QCoreApplication& app);

}  // namespace marlowen
