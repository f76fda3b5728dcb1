// The control panel: the program's one window with every setting of a run, the prompt
// box, Start and Stop, the counters and the log view, and the supervision of the
// background run that Start launches.
#pragma once

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/sync_queue.h"
#include "panel/run_thread.h"
#include "worker/run_params.h"

namespace marlowen {

// The publisher's home page, shown in the window's title.
inline constexpr const char* PUBLISHER_ADDRESS = "https://github.com/marlowen/marlowen";
inline constexpr int WINDOW_WIDTH = 1000;
inline constexpr int WINDOW_HEIGHT = 840;
// How often the window takes what the run has queued: often enough to feel live, rare
// enough to cost nothing.
inline constexpr std::chrono::milliseconds DRAIN_PERIOD{200};
// How long the end of the program waits for an active run to wind up (browser closed,
// log file closed) before it exits anyway; the program must be gone within 3 seconds.
inline constexpr std::chrono::milliseconds WIND_UP_BOUND{2500};

// The window. Created, used and destroyed on the GUI thread only; its widgets are
// children of it and owned by Qt. It owns (jointly with each run thread) the log queue,
// the status queue and the stop flag; a run thread that outlives the window keeps them.
class App : public QWidget {
  Q_OBJECT

 public:
  // `attempt` runs one attempt of a run; empty means _worker_coroutine (the real worker).
  // Creates the "logs" folder (throws std::filesystem::filesystem_error when it cannot)
  // and schedules the first drain DRAIN_PERIOD later.
  explicit App(AttemptFn attempt = {});
  ~App() override;

  // Ends the run under way, if any, at the end of the program: sets the stop flag,
  // aborts the attempt (the worker closes its browser and log file) and waits for the
  // run thread at most `bound`. True when no run thread is left.
  bool wind_up(std::chrono::milliseconds bound = WIND_UP_BOUND);

  // The real attempt: builds a Worker, awaits its run_async, always closes it, and
  // passes on any failure (one of the Worker constructor's included).
  static Task<void> _worker_coroutine(const RunParams& params, LogQueue& log_q,
                                      StopFlag& stop_event, StatQueue& stat_q,
                                      const std::filesystem::path& log_file);

  const std::filesystem::path& log_file_path() const { return log_file_path_; }
  int64_t total_rounds() const { return total_rounds_; }
  int64_t total_saved() const { return total_saved_; }

  // The panel's fields and widgets. GUI thread only.
  QLineEdit* var_start_url = nullptr;
  QLineEdit* var_output_dir = nullptr;
  QLineEdit* var_wait_after_submit = nullptr;
  QLineEdit* var_interval = nullptr;
  QLineEdit* var_max_rounds = nullptr;
  QLineEdit* var_max_save_per_round = nullptr;
  QLineEdit* var_concurrency = nullptr;
  QCheckBox* var_autorestart = nullptr;
  QLineEdit* var_restart_delay = nullptr;
  QButtonGroup* var_mode = nullptr;  // button ids index MODE_VALUES
  QCheckBox* var_enable_916 = nullptr;
  QCheckBox* var_require_916_portrait = nullptr;
  QCheckBox* var_enable_43 = nullptr;
  QLineEdit* var_aspect_tol = nullptr;
  QPlainTextEdit* txt_prompts = nullptr;
  QPlainTextEdit* txt_log = nullptr;
  QPushButton* btn_start = nullptr;
  QPushButton* btn_stop = nullptr;
  QLabel* lbl_stat = nullptr;
  // Under the counters, in red: the tabs' warnings that no picture arrives any more,
  // one line each, until a picture arrives again. Hidden while there is none.
  QLabel* lbl_warning = nullptr;

 protected:
  // Shows a modal error box. Tests override it to keep boxes from blocking.
  virtual void show_error(const QString& title, const QString& text);
  // The folder the user picks in the platform's folder dialog; empty when cancelled.
  virtual QString ask_output_folder();

 public slots:
  void _choose_output_dir();
  void _start();
  void _stop();
  void _drain_queues();

 private:
  void _build_ui();
  // One row of the window each, top to bottom; they set the widget fields they create.
  QLayout* _build_address_row();
  QLayout* _build_mode_row();
  QLayout* _build_prompt_row();
  QLayout* _build_numbers_row();
  QLayout* _build_shapes_row();
  QLayout* _build_restart_row();
  QLayout* _build_buttons_row();
  QLayout* _build_log_row();
  QLabel* _label(const char* text);
  // Adds `label`, `before` pixels after what precedes it, and an entry of `chars`
  // characters holding `value`; returns the entry.
  QLineEdit* _number_entry(QHBoxLayout* row, const char* label, int before, int chars,
                           const QString& value);
  // The run record from the fields. Throws FieldError naming the first field that
  // holds no number.
  RunParams _collect_params() const;
  // The restart delay in whole seconds, negative ones as 0. Throws FieldError.
  int64_t _restart_delay() const;
  void _append_log(const QString& msg);
  void _show_totals(int64_t rounds, int64_t saved);

  AttemptFn attempt_;
  std::shared_ptr<RunThread> worker_thread;  // the latest Start's run; never cleared
  std::shared_ptr<StopFlag> stop_event = std::make_shared<StopFlag>();
  std::shared_ptr<LogQueue> log_q = std::make_shared<LogQueue>();
  std::shared_ptr<StatQueue> stat_q = std::make_shared<StatQueue>();
  int64_t total_rounds_ = 0;
  int64_t total_saved_ = 0;
  std::filesystem::path log_file_path_;
};

// The values of var_mode's buttons, in button order.
inline constexpr const char* MODE_VALUES[] = {"fixed", "cycle", "random"};

}  // namespace marlowen
