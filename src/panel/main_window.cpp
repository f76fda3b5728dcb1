/*
 * Builds the control panel and carries a user's order from the form's fields to a thread that
 * works in the background. A run, or a browser session for signing in or checking the page, gets a
 * RunOrder that shares the window's two queues and its stop flag. The thread reports through the
 * queues, which a repeating timer and each logged line empty into the log view, the totals, the
 * gallery and the notices. The ended signal then closes the run or session on the window's side. A
 * Start pressed during a session is kept as a finished order and launched when that session ends.
 */
#include "panel/main_window.h"

#include <QBoxLayout>
#include <QFileInfo>
#include <QLabel>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "common/fs.h"
#include "common/timestamps.h"
#include "panel/remembered_fields.h"
#include "worker/page/page_profile.h"
#include "worker/run/worker.h"
#include "worker/settings/prompt_template.h"
#include "worker/settings/prompts_file.h"
#include "worker/supervision/page_check.h"
#include "worker/supervision/sign_in.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

// Natural height of the log view, in lines.
constexpr int LOG_VIEW_LINES = 18;
// Lines the log view keeps: hours of a busy run to scroll back through, while the view
// stays quick to lay out; the log file keeps everything.
constexpr int LOG_VIEW_MAX_LINES = 5000;
// Extra width on each side of the Start and Stop buttons, in pixels.
constexpr int BUTTON_INNER_MARGIN = 10;
// Logged when the window closes while a run goes on: the run ends at once.
constexpr const char* WINDOW_CLOSED_LINE = "[INFO] 窗口已关闭，立即停止运行，正在关闭浏览器…";

QString qstr(const std::string& text) {
  return QString::fromStdString(text);
}
std::string str(const QString& text) {
  return text.toStdString();
}

// The label in front of a field: its text, as the error box names it, without the colon.
QString field_name(const std::string& label) {
  // Takes off any number of trailing colons, of either width: "abc：:" becomes "abc".
  QString name = qstr(label);
  while (name.endsWith(u':') || name.endsWith(u'：')) name.chop(1);
  return name;
}

}  // namespace

QSize first_window_size(const QSize& available, const QSize& minimum) {
  return fitted_window_size(QSize(WINDOW_WIDTH, WINDOW_HEIGHT), available, minimum);
}

// An empty `attempt` stays empty here and makes order_from_fields() build the real worker's
// attempts; a null `desktop` is replaced by a plain Desktop.
MainWindow::MainWindow(AttemptFn attempt, QString settings_file, std::unique_ptr<Desktop> desktop)
    : attempt_(std::move(attempt)),
      sign_in_attempt_(real_attempt<sign_in_attempt>()),
      check_page_attempt_(real_attempt<check_page_attempt>()),
      desktop_(desktop ? std::move(desktop) : std::make_unique<Desktop>()),
      settings_file_(std::move(settings_file)) {
  if (settings_file_.isEmpty()) settings_file_ = default_settings_file();
  // Made absolute once, so that later loads and saves reach the same file even if the working
  // folder changes.
  settings_file_ = QFileInfo(settings_file_).absoluteFilePath();
  setWindowTitle(QStringLiteral("Marlowen - %1").arg(QString::fromUtf8(PUBLISHER_ADDRESS)));
  setWindowIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));  // until the program has its own
  // "logs" is relative, so the working folder must be settled before the window is made; main()
  // enters it first.
  log_file_path_ = ensure_dir("logs") / ("doubao_" + log_file_stamp() + ".log");
  run_log_.emplace(*log_q_, log_file_path_);
  // Comes after run_log_ and before load_settings(): loading may call log(), which writes through
  // run_log_ and then updates the log view and the status view.
  build_ui();
  const QScreen* shown_on = screen();
  resize(first_window_size(shown_on != nullptr ? shown_on->availableGeometry().size()
                                               : QSize(WINDOW_WIDTH, WINDOW_HEIGHT),
                           minimumSizeHint()));
  load_settings();
  // Needs the loaded settings, because the folder and the library URL are taken from the form.
  read_library_and_gallery();
  QTimer::singleShot(DRAIN_PERIOD, this, &MainWindow::drain_queues);
}

void MainWindow::build_ui() {
  auto* controls = new QWidget(this);
  auto* stack = new RowStackLayout(controls);
  form_ = new RunForm(this, *stack, qstr(log_file_path_.filename().string()));
  connect(form_, &RunForm::choose_output_dir_clicked, this, &MainWindow::choose_output_dir);
  connect(form_, &RunForm::open_output_dir_clicked, this, &MainWindow::open_output_dir);
  connect(form_, &RunForm::library_place_edited, this, &MainWindow::library_place_edited);
  connect(form_, &RunForm::choose_page_profile_clicked, this, &MainWindow::choose_page_profile);
  connect(form_, &RunForm::import_prompts_clicked, this, &MainWindow::import_prompts);
  // Must exist before the rows below are built: build_buttons_row() places its counters, and other
  // rows come from it directly.
  status_ = std::make_unique<RunStatusView>(this);
  connect(status_->resume_button(), &QPushButton::clicked, this, &MainWindow::resume);
  stack->add_row(status_->hold_row(), false);
  stack->add_row(build_buttons_row(), false);
  // gallery_ is made further down, in build_gallery_panel(). The callback reaches it through
  // `this` when a read delivers, and the first read begins after build_ui() has returned.
  library_line_ = new LibraryLine(this, [this](const std::vector<GalleryPicture>& latest) {
    gallery_->show_older_pictures(latest);  // below any picture the run saved meanwhile
  });
  stack->add_row(row_of(library_line_), false);
  stack->add_row(status_->progress_row(), false);
  stack->add_row(status_->plan_row(), false);
  stack->add_row(status_->warning_row(), false);
  stack->add_row(build_log_row(), true);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(controls);
  splitter->addWidget(build_gallery_panel());
  // Width gained by enlarging the window goes to the controls; the gallery keeps its own until the
  // user drags the splitter.
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  splitter->setSizes({WINDOW_WIDTH - GALLERY_WIDTH, GALLERY_WIDTH});
  auto* whole = new QHBoxLayout(this);
  whole->setContentsMargins(0, 0, 0, 0);
  whole->addWidget(splitter);
}

QWidget* MainWindow::build_gallery_panel() {
  auto* panel = new QWidget(this);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  column->addWidget(new QLabel(QStringLiteral("最新图片："), this), 0, Qt::AlignLeft);
  gallery_ = named(new Gallery(panel), "gallery");
  column->addWidget(gallery_, 1);
  connect(gallery_, &Gallery::open_requested, this, &MainWindow::open_from_gallery);
  connect(gallery_, &Gallery::open_folder_requested, this, &MainWindow::open_from_gallery);
  return panel;
}

QLayout* MainWindow::build_buttons_row() {
  QHBoxLayout* row = new_row();
  btn_start_ = place(row, named(new QPushButton(QStringLiteral("开始"), this), "btn_start"));
  btn_stop_ = place(row, named(new QPushButton(QStringLiteral("停止"), this), "btn_stop"), 10, 10);
  btn_sign_in_ = place(row, named(new QPushButton(QStringLiteral("登录"), this), "btn_sign_in"));
  btn_check_page_ = place(
      row, named(new QPushButton(QStringLiteral("检查页面"), this), "btn_check_page"), 10, 10);
  for (QPushButton* button : {btn_start_, btn_stop_, btn_sign_in_, btn_check_page_}) {
    // The margin counts on both sides, so a button is 2 * 10 = 20 pixels wider than its size hint.
    button->setFixedWidth(button->sizeHint().width() + 2 * BUTTON_INNER_MARGIN);
  }
  btn_stop_->setEnabled(false);
  connect(btn_start_, &QPushButton::clicked, this, &MainWindow::start);
  connect(btn_stop_, &QPushButton::clicked, this, &MainWindow::stop);
  // The lambdas read the member at the time of the click, so attempts set later through
  // use_session_attempts() take effect.
  connect(btn_sign_in_, &QPushButton::clicked, this, [this] { open_session(sign_in_attempt_); });
  connect(btn_check_page_, &QPushButton::clicked, this,
          [this] { open_session(check_page_attempt_); });
  place(row, status_->counters(), 20, 20);
  row->addStretch(1);
  btn_collection_ =
      place(row, named(new QPushButton(QStringLiteral("图库…"), this), "btn_collection"), 0, 10);
  connect(btn_collection_, &QPushButton::clicked, this, &MainWindow::open_collection);
  btn_restore_defaults_ =
      place(row, named(new QPushButton(QStringLiteral("恢复默认"), this), "btn_restore_defaults"));
  connect(btn_restore_defaults_, &QPushButton::clicked, this, &MainWindow::restore_defaults);
  return row;
}

QLayout* MainWindow::build_log_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  row->setSpacing(0);
  row->addWidget(new QLabel(QStringLiteral("运行日志："), this), 0, Qt::AlignLeft);
  txt_log_ = named(new LogView(LOG_VIEW_LINES, LOG_VIEW_MAX_LINES, this), "txt_log");
  row->addWidget(txt_log_, 1);
  return row;
}

// --- the output folder ---

void MainWindow::choose_output_dir() {
  const QString folder = desktop_->ask_folder(this, form_->output_dir());
  // An empty answer means no folder was chosen; the field and the shown library stay as they are.
  if (folder.isEmpty()) return;
  form_->set_output_dir(folder);
  library_place_edited();
}

void MainWindow::choose_page_profile() {
  const QString file =
      desktop_->ask_file(this, QStringLiteral("选择页面配置文件"), form_->page_profile(),
                         QStringLiteral("页面配置 (*.json);;所有文件 (*)"));
  if (!file.isEmpty()) form_->set_page_profile(file);
}

void MainWindow::import_prompts() {
  const QString file = desktop_->ask_file(this, QStringLiteral("导入提示词"), QString(),
                                          QStringLiteral("文本文件 (*.txt);;所有文件 (*)"));
  if (file.isEmpty()) return;
  try {
    QString text = qstr(read_prompts_file(file.toStdString()));
    // Windows line ends become plain ones, "a\r\nb" to "a\nb", before the text replaces the
    // prompts in the form.
    form_->replace_prompts(text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  } catch (const PromptsFileError& e) {
    show_error(qstr(e.what()));
  }
}

// Compares the form with the place of the latest read begun, not finished, so repeated calls for
// an unchanged place neither clear the gallery nor start another read.
void MainWindow::library_place_edited() {
  if (form_->output_dir() != library_line_->folder() ||
      form_->library_url() != library_line_->library_url()) {
    read_library_and_gallery();
  }
}

void MainWindow::read_library_and_gallery() {
  gallery_->clear_pictures();  // they are another folder's
  // `true` asks for the latest pictures too, which refill the gallery just cleared.
  library_line_->read(form_->output_dir(), form_->library_url(), true);
}

void MainWindow::open_output_dir() {
  const QString folder = form_->output_dir();
  std::error_code ec;
  fs::create_directories(str(folder), ec);  // a folder no run has written to yet
  const QString cannot = QStringLiteral("无法打开目录：%1").arg(folder);
  if (ec) {
    show_error(cannot);
  } else if (const QString why = desktop_->open_externally(folder); !why.isEmpty()) {
    show_error(cannot + u'\n' + why);
  }
}

void MainWindow::open_collection() {
  const fs::path folder = str(form_->output_dir());
  const std::string library_url = str(form_->library_url());
  // Asking again for the same folder and URL brings the open window to the front; another place
  // closes that window and opens a new one.
  if (collection_ && collection_->shows(folder, library_url)) {
    collection_->raise();
    collection_->activateWindow();
    return;
  }
  if (collection_) collection_->close();
  collection_ = new CollectionWindow(this, folder, library_url, *desktop_, settings_file_);
  collection_->show();
}

void MainWindow::open_from_gallery(const QString& path) {
  // The file may have gone since it was shown. The gallery then drops what is gone before the
  // error box appears, so the dead entry does not linger.
  if (!QFileInfo::exists(path)) {
    gallery_->drop_gone();
    show_error(QStringLiteral("无法打开：%1\n文件已不在。").arg(path));
    return;
  }
  const QString why = desktop_->open_externally(path);
  if (!why.isEmpty()) show_error(QStringLiteral("无法打开：%1\n%2").arg(path, why));
}

void MainWindow::show_error(const QString& text) {
  desktop_->show_error(this, QStringLiteral("错误"), text);
}

// --- a run ---

std::optional<RunOrder> MainWindow::order_from_fields() {
  // Each failure below shows its own error and returns nothing, so callers simply give up without
  // a message of their own.
  RunOrder order;
  try {
    order.params = form_->params();
    order.restart_delay_sec = form_->restart_delay();
  } catch (const FieldError& e) {
    show_error(QStringLiteral("“%1”中需要填写数字。").arg(field_name(e.field())));
    return std::nullopt;
  } catch (const PromptTemplateError& e) {
    show_error(qstr(e.what()));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // The templates are bounded before they are expanded; a computer short of memory
    // may still refuse them, and the window stays.
    show_error(QStringLiteral("内存不足，无法展开提示词模板。"));
    return std::nullopt;
  }
  if (const auto fault = run_params_fault(order.params)) {
    // The field is cleaned before the error box opens, so its secrets are not left on view behind
    // the message.
    if (std::string_view(fault->member) == "library_url") form_->take_secrets_out_of_library_url();
    show_error(QString::fromUtf8(fault->text));
    return std::nullopt;
  }
  try {
    // Read once: every attempt of the run uses what the file said at Start.
    PageProfile profile = run_page_profile(order.params.page_profile);
    // An attempt given to the constructor replaces the real worker, but the page profile has been
    // read by then, so a bad profile stops the order either way.
    order.attempt = attempt_ ? attempt_ : worker_attempts(std::move(profile), resume_);
  } catch (const PageProfileError& e) {
    show_error(qstr(e.what()));
    return std::nullopt;
  }
  order.autorestart = form_->autorestart();
  order.log_file = log_file_path_;
  // The queues and the stop flag are the window's own objects, shared with one order after
  // another; that is why the flag must be cleared before a new thread starts.
  order.log_q = log_q_;
  order.stat_q = stat_q_;
  order.stop_event = stop_event_;
  return order;
}

void MainWindow::start() {
  std::optional<RunOrder> order = order_from_fields();
  if (!order) return;
  if (!session_thread_) {
    launch_run(std::move(*order));
    return;
  }
  // The order is fixed at the press of Start: fields edited while the session is still open do not
  // change the run that follows. Start is disabled next, so a second press cannot replace the
  // waiting order.
  waiting_start_ = std::move(order);
  btn_start_->setEnabled(false);
  log("[INFO] 登录或检查页面的浏览器还开着：关闭它或按“停止”后开始运行…");
}

void MainWindow::launch_run(RunOrder order) {
  save_settings();
  show_running(true);
  log("[INFO] 任务启动…");
  // The flag is still set if the previous run or session was stopped, and the new run would take
  // it as a request to stop.
  stop_event_->clear();
  summary_.restart();
  // The order's parameters are read here and for the notices below, before the order is moved into
  // the thread.
  status_->run_started(order.params.max_rounds, order.params.person_check_interval);
  notices_ = std::make_unique<RunNotices>(order.params.notify_command, log_q_, log_file_path_,
                                          fs::current_path());
  status_->show_totals(summary_);
  status_->show_progress();
  // worker_thread_ stays set after a run has ended, so this flag is what tells wind_up() that a
  // run is really going on.
  run_under_way_ = true;
  worker_thread_ = RunThread::create(std::move(order));
  // Connected before the thread starts, so that even an immediate end is noticed; queued, so that
  // the slot runs from the window's event loop and not inside the signal.
  connect(worker_thread_.get(), &RunThread::ended, this, &MainWindow::on_run_ended,
          Qt::QueuedConnection);
  worker_thread_->start();
}

void MainWindow::use_session_attempts(AttemptFn sign_in, AttemptFn check_page) {
  sign_in_attempt_ = std::move(sign_in);
  check_page_attempt_ = std::move(check_page);
}

// Uses the same order as a run, so the form must be valid here too; then the attempt is exchanged
// and restarting is switched off.
void MainWindow::open_session(const AttemptFn& attempt) {
  std::optional<RunOrder> order = order_from_fields();
  if (!order) return;
  save_settings();
  stop_event_->clear();
  order->autorestart = false;  // a browser the user closed stays closed
  order->attempt = attempt;
  session_thread_ = RunThread::create(std::move(*order));
  connect(session_thread_.get(), &RunThread::ended, this, &MainWindow::on_session_ended,
          Qt::QueuedConnection);
  show_session(true);
  session_thread_->start();
}

void MainWindow::on_session_ended() {
  // Takes the session's last lines and events before a waiting run can add its own.
  take_queued();
  // Must be read before the reset below lets go of the thread.
  const auto why = session_thread_->permanent_failure();
  session_thread_.reset();
  show_session(false);
  if (why) show_error(QStringLiteral("无法打开浏览器：\n%1").arg(qstr(*why)));
  // The waiting run starts whether the session ended by itself, by Stop or with the failure shown
  // above.
  if (!waiting_start_) return;
  RunOrder order = std::move(*waiting_start_);
  // Moving from the order leaves the optional filled. Without the reset, Start would stay disabled
  // after the next session, and that session's end would launch a run from the emptied order.
  waiting_start_.reset();
  launch_run(std::move(order));
}

void MainWindow::show_running(bool running) {
  btn_start_->setEnabled(!running);
  btn_stop_->setEnabled(running);
  btn_stop_->setText(QStringLiteral("停止"));
  btn_sign_in_->setEnabled(!running);
  btn_check_page_->setEnabled(!running);
  form_->set_editable(!running);
  btn_restore_defaults_->setEnabled(!running);
}

void MainWindow::show_session(bool open) {
  // Start remains usable during a session, since start() can keep an order for later; it is
  // disabled only while such an order waits.
  btn_start_->setEnabled(!waiting_start_);
  btn_stop_->setEnabled(open);
  btn_stop_->setText(QStringLiteral("停止"));
  btn_sign_in_->setEnabled(!open);
  btn_check_page_->setEnabled(!open);
}

// The result may be a run that has already ended, because worker_thread_ is not reset; wind_up()
// therefore checks run_under_way_ as well.
RunThread* MainWindow::active_thread() const {
  // A run and a session never overlap: at most one of them is under way.
  return session_thread_ ? session_thread_.get() : worker_thread_.get();
}

void MainWindow::stop() {
  RunThread* active = active_thread();
  if (active == nullptr) return;
  // The flag doubles as the memory of the first press: unset, this press asks for an orderly stop;
  // set, it is the second press and aborts.
  if (stop_event_->is_set()) {
    stop_now(*active);
    return;
  }
  // The line goes before the flag: a run that sees the flag may log its end at once, and
  // its lines must come after this one.
  log(STOP_REQUESTED_LINE);
  stop_event_->set();
  btn_stop_->setText(QStringLiteral("立即停止"));
}

// The second press: the rounds under way are not waited for, the browser closes at once.
void MainWindow::stop_now(RunThread& active) {
  log(STOP_NOW_LINE);  // before the run's own lines, as in stop()
  active.abort();
  btn_stop_->setEnabled(false);
}

void MainWindow::log(const std::string& line) {
  run_log_->write(line);
  take_queued();  // at once, after what the run queued before it
}

void MainWindow::drain_queues() {
  take_queued();
  // Armed again only after the queues are emptied, so slow updates cannot pile up timer calls.
  QTimer::singleShot(DRAIN_PERIOD, this, &MainWindow::drain_queues);
}

void MainWindow::take_queued() {
  // The waiting lines are gathered first and handed to the view in one append, rather than
  // updating it line by line.
  QStringList lines;
  while (auto msg = log_q_->try_pop()) lines.append(qstr(*msg));
  txt_log_->append_lines(lines);
  while (auto event = stat_q_->try_pop()) {
    summary_.count(*event);
    show_status_event(*event);
    // There are no notices until the first run is launched; events of an earlier session are
    // counted and shown without them.
    if (!notices_) continue;
    if (const auto notice = notices_->take(*event)) tell_desktop(*notice);
  }
  status_->show_totals(summary_);  // every attempt's rounds and saves so far
  status_->show_progress();
}

void MainWindow::tell_desktop(const RunNotice& notice) {
  desktop_->notify(QStringLiteral("Marlowen：%1").arg(qstr(notice.reason)), qstr(notice.text));
}

void MainWindow::resume() {
  log("[INFO] 已按“继续”，重新检查页面…");
  // The same resume_ object was passed to worker_attempts(), which is how the press reaches a run
  // in progress.
  resume_->request();
}

void MainWindow::show_status_event(const StatusEvent& event) {
  status_->show_event(event);
  if (const auto* activity = std::get_if<TabActivity>(&event)) {
    if (activity->kind == TabActivity::Kind::kListening) {
      // Remembered for the pictures of this round: a prompt stored under round 7 is looked up when
      // a picture with round_no 7 is saved. A round without an entry gives a picture with an empty
      // prompt.
      prompts_by_round_[activity->round_no] = qstr(activity->prompt);
    }
  } else if (const auto* saved = std::get_if<PictureSaved>(&event)) {
    library_line_->count_save(*saved);
    const auto prompt = prompts_by_round_.find(saved->round_no);
    // Made absolute like the paths that a library read delivers, so the gallery holds one form of
    // path.
    gallery_->show_picture({QFileInfo(qstr(saved->path.string())).absoluteFilePath(),
                            saved->upgraded, saved->width, saved->height,
                            prompt == prompts_by_round_.end() ? QString() : prompt->second});
    if (collection_) collection_->picture_saved();
  }
}

// Everything the run queued came before its end, so no line or total of it can reach the
// window after the next Start.
void MainWindow::on_run_ended() {
  run_under_way_ = false;
  // The last events must be counted before the summary is logged and before the notices are told
  // of the end.
  take_queued();
  status_->run_ended();
  log(summary_.text());
  show_running(false);
  tell_desktop(notices_->end(worker_thread_->failure(), false));
  // The run's upgrades, and the saves of other programs meanwhile.
  library_line_->read(form_->output_dir(), form_->library_url(), false);
  // The error box comes last, when the buttons, the totals and the log already show the ended run.
  if (const auto why = worker_thread_->permanent_failure()) {
    show_error(QStringLiteral("运行无法继续，自动重启也无济于事，请先处理：\n%1").arg(qstr(*why)));
  }
}

// Ends whatever is under way without an orderly phase and waits at most `bound`. True means
// nothing is left running; on false, main() leaves by quick_exit instead of destroying objects the
// thread may still use.
bool MainWindow::wind_up(std::chrono::milliseconds bound) {
  RunThread* active = active_thread();
  if (active == nullptr) return true;
  // False for an open session and for a run that has already ended, neither of which gets the
  // closing lines.
  const bool closing_a_run = run_under_way_ && active == worker_thread_.get();
  // Before the run's own last lines, as in stop(): the log file says why the run ended.
  if (closing_a_run) log(WINDOW_CLOSED_LINE);
  stop_event_->set();
  active->abort();
  const bool finished = active->wait_finished(bound);
  if (closing_a_run) {
    // main() calls this after its event loop has returned, so neither the timer nor on_run_ended()
    // will take the run's last lines; they are taken here, before the summary is logged.
    take_queued();
    log(summary_.text());
    // Keeps a second call from logging the closing lines again.
    run_under_way_ = false;
  }
  return finished;
}

// --- remembered fields ---

void MainWindow::restore_defaults() {
  // The prompts are the user's work: they go only when the user says so.
  if (!form_->prompts_are_default() &&
      !desktop_->confirm(this,
                         QStringLiteral("恢复默认会用默认提示词替换当前的提示词，确定吗？"))) {
    return;
  }
  form_->restore_defaults();
  // The defaults may name another folder or library, which must then be read anew.
  library_place_edited();
}

void MainWindow::load_settings() {
  QSettings settings(settings_file_, QSettings::IniFormat);
  if (!form_->load(settings)) {
    log("[WARN] 设置文件无法读取，已使用默认设置：" + str(settings_file_));
  }
}

// A file that could not be read is replaced by the fields as they are now.
void MainWindow::save_settings() {
  // The check uses a temporary that is gone before the file is removed, so the object below starts
  // without the unreadable content.
  if (QSettings(settings_file_, QSettings::IniFormat).status() != QSettings::NoError) {
    QFile::remove(settings_file_);
  }
  QSettings settings(settings_file_, QSettings::IniFormat);
  if (!form_->save(settings)) log("[WARN] 设置无法保存：" + str(settings_file_));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Keeps edits made since the last Start or session, the other moments at which the fields are
  // saved.
  save_settings();
  QWidget::closeEvent(event);
}

}  // namespace marlowen
