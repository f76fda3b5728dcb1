// The program's one window: the run's fields, the prompt box, Start and Stop, the
// counters, the library line, the log view and the gallery, and the supervision of the
// background run that Start launches.
#pragma once

#include <QCloseEvent>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/status_events.h"
#include "panel/collection_window.h"
#include "panel/desktop.h"
#include "panel/gallery.h"
#include "panel/library_line.h"
#include "panel/run_form.h"
#include "panel/run_status_view.h"
#include "panel/run_thread.h"
#include "panel/widgets.h"
#include "worker/run/page_pause.h"
#include "worker/run_log.h"
#include "worker/supervision/run_notices.h"
#include "worker/supervision/run_summary.h"

namespace marlowen {

// The publisher's home page, shown in the window's title.
inline constexpr const char* PUBLISHER_ADDRESS = "https://github.com/marlowen/marlowen";
// The fields keep the 1000 pixels they are laid out for; the gallery takes the rest.
inline constexpr int WINDOW_WIDTH = 1300;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int GALLERY_WIDTH = 300;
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
// The output folder's library is read off the GUI thread and never waited for.
//
// Each field, button and label carries an object name (`btn_start`, `btn_stop`,
// `btn_sign_in`, `btn_check_page`, `btn_restore_defaults`, `btn_collection`, `txt_log`,
// `gallery`, and those
// of RunForm, RunStatusView and LibraryLine), by which tests, tools and the remembered
// settings find it.
//
// "登录" and "检查页面" open the browser on the profile for a job of their own (a
// session) on a run thread without restarts. The profile serves one browser at a time: a
// Start pressed while a session is open waits until its browser has closed.
class MainWindow final : public QWidget {
  Q_OBJECT

 public:
  // `attempt` runs one attempt of a run; empty means the real worker's.
  // `settings_file` is where the fields are remembered; empty means
  // default_settings_file(). `desktop` shows the window's dialogs and opens folders;
  // empty means the user's desktop. Creates the "logs" folder (throws
  // std::filesystem::filesystem_error when it cannot), shows the remembered fields (or,
  // when the file cannot be read, the defaults and a log line saying so), starts reading
  // the output folder's library and schedules the first drain DRAIN_PERIOD later.
  explicit MainWindow(AttemptFn attempt = {}, QString settings_file = {},
                      std::unique_ptr<Desktop> desktop = {});

  // Ends the run under way, if any, at the end of the program: logs that the window was
  // closed, sets the stop flag, aborts the attempt (the worker closes its browser and log
  // file), waits for the run thread at most `bound` and logs the run's summary. True when
  // no run thread is left.
  bool wind_up(std::chrono::milliseconds bound = WIND_UP_BOUND);

  // Replaces the jobs of "登录" and "检查页面" (sign_in_attempt and check_page_attempt);
  // for tests. Call before either button is pressed.
  void use_session_attempts(AttemptFn sign_in, AttemptFn check_page);

  const std::filesystem::path& log_file_path() const { return log_file_path_; }
  const QString& settings_file() const { return settings_file_; }
  int64_t total_rounds() const { return status_->rounds(); }
  int64_t total_saved() const { return status_->saved(); }

 protected:
  // Remembers the fields before the window closes.
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();
  QLayout* build_buttons_row();
  QLayout* build_log_row();
  QWidget* build_gallery_panel();

  // The command of "选择…".
  void choose_output_dir();
  // The command of "打开目录": creates the output folder when missing and shows it.
  void open_output_dir();
  // The command of the page profile's "选择…".
  void choose_page_profile();
  // Loads a prompts file the user picks into the prompt box, or says why it cannot.
  void import_prompts();
  // The command of "图库…": shows the collection window of the library the fields name,
  // raising the one open already when it shows that library.
  void open_collection();
  // Opens a picture or folder of the gallery; says why when it cannot.
  void open_from_gallery(const QString& path);
  // Reads the output folder's library again, gallery and all, when the fields name another
  // folder or shared library than the one the library line shows.
  void library_place_edited();
  // Empties the gallery and reads the output folder's library, latest pictures and all.
  void read_library_and_gallery();
  // The run order the fields describe, or nothing, after a message box saying what is
  // wrong with them.
  std::optional<RunOrder> order_from_fields();
  // The command of "开始": checks the fields and starts a run thread, or, while a session
  // is open, keeps the order until its browser has closed.
  void start();
  void launch_run(RunOrder order);
  // The commands of "登录" and "检查页面": check the fields and start `attempt` on a
  // session thread.
  void open_session(const AttemptFn& attempt);
  // The session thread has made its last act: starts the run waiting for it, if any.
  void on_session_ended();
  // The command of "停止": the first press asks the run to end after its current rounds
  // (a prompt not yet submitted is not submitted) and turns the button into "立即停止";
  // the second ends the run at once, the rounds under way included. During a session, it
  // ends the session the same way; a Start waiting for the session then goes ahead.
  void stop();
  void stop_now(RunThread& active);
  // The session open, else the latest run (ended or not); null before either.
  RunThread* active_thread() const;
  // Takes everything the run has queued and schedules the next drain.
  void drain_queues();
  // Shows the lines and events queued so far; never waits.
  void take_queued();
  void show_status_event(const StatusEvent& event);
  // Tells the desktop of `notice` (see Desktop::notify).
  void tell_desktop(const RunNotice& notice);
  // The command of "继续": the tabs that wait for a person look at their page at once.
  void resume();
  // The run thread has made its last act: shows what it queued and gives Start back.
  void on_run_ended();
  // The command of "恢复默认".
  void restore_defaults();
  void load_settings();
  void save_settings();
  // Shows `line` in the log view, after what the run queued before it, and appends it to
  // the log file.
  void log(const std::string& line);
  // Switches Start, Stop and the fields between a run under way and none: the run reads
  // the fields only at Start, so they take no edits while it goes on.
  void show_running(bool running);
  // Switches the buttons between a session open and none.
  void show_session(bool open);
  void show_error(const QString& text);

  AttemptFn attempt_;  // empty: the real worker's, on the page profile read at Start
  AttemptFn sign_in_attempt_;
  AttemptFn check_page_attempt_;
  std::unique_ptr<Desktop> desktop_;
  std::shared_ptr<RunThread> worker_thread_;   // the latest Start's run; never cleared
  bool run_under_way_ = false;                 // from its launch until its end is handled
  std::shared_ptr<RunThread> session_thread_;  // the session open; null when none
  std::optional<RunOrder> waiting_start_;      // a Start pressed during the session
  std::shared_ptr<StopFlag> stop_event_ = std::make_shared<StopFlag>();
  std::shared_ptr<LogQueue> log_q_ = std::make_shared<LogQueue>();
  std::shared_ptr<StatQueue> stat_q_ = std::make_shared<StatQueue>();
  // 继续's requests, which every run of the window waits for a person at.
  std::shared_ptr<ResumeRequests> resume_ = std::make_shared<ResumeRequests>();
  std::unique_ptr<RunNotices> notices_;  // the latest run's; null before the first
  std::filesystem::path log_file_path_;
  std::optional<RunLog> run_log_;  // the window's own lines; made with log_file_path_
  QString settings_file_;
  RunSummary summary_;
  std::map<int64_t, QString> prompts_by_round_;  // for the gallery's tooltips

  // Made by build_ui().
  RunForm* form_ = nullptr;
  std::unique_ptr<RunStatusView> status_;
  LibraryLine* library_line_ = nullptr;
  LogView* txt_log_ = nullptr;
  QPushButton* btn_start_ = nullptr;
  QPushButton* btn_stop_ = nullptr;
  QPushButton* btn_sign_in_ = nullptr;
  QPushButton* btn_check_page_ = nullptr;
  QPushButton* btn_restore_defaults_ = nullptr;
  QPushButton* btn_collection_ = nullptr;
  Gallery* gallery_ = nullptr;
  QPointer<CollectionWindow> collection_;  // the collection window open, if any
};

}  // namespace marlowen
