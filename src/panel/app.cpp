/*
 * Builds a settings window, turns its fields into a run order, and follows the run from the GUI
 * thread. _start reads and checks the fields, then hands RunThread the order together with shared
 * pointers to the log queue, the totals queue and the stop flag. The window touches its widgets on
 * its own thread only: a repeating single-shot timer empties both queues into the log view, the
 * warning label and the counters. Stopping goes the other way through the shared flag, and the
 * Start button comes back only when a particular log line arrives from the queue.
 */
#include "panel/app.h"

#include <QBoxLayout>
#include <QFileDialog>
#include <QMessageBox>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <string>

#include "common/fs.h"
#include "common/timestamps.h"
#include "panel/widgets.h"
#include "worker/log_file.h"
#include "worker/picture_drought.h"
#include "worker/worker.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

// Outer gaps of every row, in pixels.
constexpr int ROW_GAP_X = 8;
constexpr int ROW_GAP_Y = 6;
// Natural heights of the two text boxes, in lines.
constexpr int PROMPT_BOX_LINES = 8;
constexpr int LOG_VIEW_LINES = 18;
// Extra width on each side of the Start and Stop buttons, in pixels.
constexpr int BUTTON_INNER_MARGIN = 10;
// Gap on each side of an entry, and in front of each further field of a row, in pixels.
constexpr int ENTRY_GAP = 6;
constexpr int FIELD_GAP = 16;
// Entry widths, in average characters: addresses and folders are long, numbers short.
constexpr int URL_CHARS = 60;
constexpr int FOLDER_CHARS = 38;
constexpr int NUMBER_CHARS = 8;
constexpr int SHORT_NUMBER_CHARS = 6;

// QString holds UTF-16 and the run's strings are UTF-8; this and str below convert between them
// wherever text passes from widget to run or back.
QString qstr(const std::string& text) {
  return QString::fromStdString(text);
}
std::string str(const QString& text) {
  return text.toStdString();
}

// Each arg call fills the lowest-numbered marker left, so rounds must come before saved. The first
// label and every later update both use this text.
QString totals_text(int64_t rounds, int64_t saved) {
  return QStringLiteral("轮次：%1   已保存：%2").arg(rounds).arg(saved);
}

// One row of widgets, packed from the left, with the row's outer gaps.
QHBoxLayout* new_row() {
  // Made without a parent: the layout that the row is added to takes it over. Spacing is 0 so that
  // the gaps between widgets come only from what place adds.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  row->setSpacing(0);
  return row;
}

// Adds `widget` to `row` with `before` pixels on its left and `after` on its right.
template <typename W>
W* place(QHBoxLayout* row, W* widget, int before = 0, int after = 0) {
  if (before > 0) row->addSpacing(before);
  row->addWidget(widget);
  if (after > 0) row->addSpacing(after);
  // Returned with its own type, so a caller can create a widget, place it and store it in its
  // field in one expression.
  return widget;
}

QLineEdit* new_entry(QWidget* parent, int chars, const QString& value) {
  auto* entry = new QLineEdit(value, parent);
  set_width_in_chars(entry, chars);
  return entry;
}

QCheckBox* new_check(QWidget* parent, const char* text, bool checked) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setChecked(checked);
  return box;
}

// The red label under the counters that shows the tabs' warnings about missing pictures.
QLabel* new_warning_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setStyleSheet(QStringLiteral("color: red;"));
  label->hide();
  return label;
}

// A row that holds `widget` alone, without gaps above and below: a hidden widget leaves
// next to no space.
QLayout* row_of(QWidget* widget) {
  QHBoxLayout* row = new_row();
  row->setContentsMargins(ROW_GAP_X, 0, ROW_GAP_X, 0);
  row->addWidget(widget);
  row->addStretch(1);
  return row;
}

// The tab label of a line in the tab form "[TAG label] …"; empty for any other line.
std::string tab_label_of(const std::string& line) {
  // For "[TAB 3] text" the space is at 4 and the bracket at 6, so the label is the 1 character
  // from 5: "3". In "[INFO] text" the bracket at 5 comes before the space at 6, so there is no
  // label and the result is empty. Only the first space counts, so a label may itself contain
  // spaces.
  const size_t space = line.find(' ');
  const size_t tag_end = line.find(']');
  if (!line.starts_with('[') || space == std::string::npos || tag_end == std::string::npos ||
      space > tag_end) {
    return {};
  }
  return line.substr(space + 1, tag_end - space - 1);
}

// Keeps `label` showing the no-picture warnings of the lines so far: `line` adds its
// tab's warning or, when it says that the tab receives pictures again, removes it.
void follow_picture_warnings(QLabel* label, const std::string& line) {
  const std::string tab = tab_label_of(line);
  if (tab.empty()) return;
  // The line is compared whole with the text the worker's own functions build for this tab, so any
  // other line of a tab leaves the label as it is.
  const bool warns = line == no_picture_warning(tab);
  if (!warns && line != pictures_back_line(tab)) return;
  // The label's text is the only record of the warnings, one per line. An empty text is handled
  // apart because splitting it would give a list with one empty entry, which would show as a blank
  // line and keep the label visible.
  QStringList shown = label->text().isEmpty() ? QStringList() : label->text().split(u'\n');
  // Removing first serves both cases: a repeated warning moves to the bottom instead of appearing
  // twice, and a tab that receives pictures again loses its line.
  shown.removeAll(qstr(no_picture_warning(tab)));
  if (warns) shown.append(qstr(line));
  label->setText(shown.join(u'\n'));
  label->setVisible(!shown.isEmpty());
}

// The label in front of a field: its text, as the error box names it, without the colon.
QString field_name(const std::string& label) {
  // Strips plain and full-width colons from the end only, so "间隔:" becomes "间隔"; colons inside the
  // name stay.
  QString name = qstr(label);
  while (name.endsWith(u':') || name.endsWith(u'：')) name.chop(1);
  return name;
}

}  // namespace

App::App(AttemptFn attempt) : attempt_(std::move(attempt)) {
  // An empty function object would fail when called, so the real worker is put in before any run
  // can copy attempt_.
  if (!attempt_) attempt_ = &App::_worker_coroutine;
  setWindowTitle(QStringLiteral("Marlowen - %1").arg(QString::fromUtf8(PUBLISHER_ADDRESS)));
  resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  // Must be set before _build_ui, because the restart row shows this file's name. The stamp is
  // taken once, so all runs started from this window write to the same log file.
  log_file_path_ = ensure_dir("logs") / ("doubao_" + log_file_stamp() + ".log");
  _build_ui();
  // With the window as the timer's context object, a pending drain is dropped when the window is
  // destroyed.
  QTimer::singleShot(DRAIN_PERIOD, this, &App::_drain_queues);
}

App::~App() = default;

void App::_build_ui() {
  auto* stack = new RowStackLayout(this);
  stack->add_row(_build_address_row(), false);
  stack->add_row(_build_mode_row(), false);
  stack->add_row(_build_prompt_row(), true);
  stack->add_row(_build_numbers_row(), false);
  stack->add_row(_build_shapes_row(), false);
  stack->add_row(_build_restart_row(), false);
  stack->add_row(_build_buttons_row(), false);
  lbl_warning = new_warning_label(this);
  stack->add_row(row_of(lbl_warning), false);
  stack->add_row(_build_log_row(), true);
}

QLabel* App::_label(const char* text) {
  return new QLabel(QString::fromUtf8(text), this);
}

QLayout* App::_build_address_row() {
  QHBoxLayout* row = new_row();
  place(row, _label("聊天地址:"));
  var_start_url = place(row, new_entry(this, URL_CHARS, DEFAULT_START_URL), ENTRY_GAP, ENTRY_GAP);
  place(row, _label("输出目录:"), 12);
  // Made absolute against the working directory, so that the field shows the full folder where
  // pictures will go.
  const QString output_dir = QString::fromStdString(fs::absolute(DEFAULT_OUTPUT_DIR).string());
  var_output_dir = place(row, new_entry(this, FOLDER_CHARS, output_dir), ENTRY_GAP, ENTRY_GAP);
  auto* choose = place(row, new QPushButton(QStringLiteral("选择…"), this));
  connect(choose, &QPushButton::clicked, this, &App::_choose_output_dir);
  row->addStretch(1);
  return row;
}

QLayout* App::_build_mode_row() {
  QHBoxLayout* row = new_row();
  place(row, _label("提示词模式:"));
  var_mode = new QButtonGroup(this);
  const char* mode_texts[] = {"固定", "轮询", "随机"};
  for (int id = 0; id < 3; ++id) {
    auto* choice = place(row, new QRadioButton(QString::fromUtf8(mode_texts[id]), this));
    // The button's id is its index in MODE_VALUES, and _collect_params reads the mode back by that
    // id, so these texts must stay in the order of that array.
    var_mode->addButton(choice, id);
    // One side is made a std::string so that the characters are compared; two plain char pointers
    // would compare addresses.
    choice->setChecked(MODE_VALUES[id] == std::string(DEFAULT_MODE));
  }
  place(row, _label("（多行=多提示词；轮询/随机时每行一条）"), 10, 10);
  row->addStretch(1);
  return row;
}

QLayout* App::_build_prompt_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  txt_prompts = new LinedTextEdit(PROMPT_BOX_LINES, this);
  txt_prompts->setPlainText(QString::fromUtf8(DEFAULT_PROMPT));
  row->addWidget(txt_prompts);
  return row;
}

QLineEdit* App::_number_entry(QHBoxLayout* row, const char* label, int before, int chars,
                              const QString& value) {
  place(row, _label(label), before);
  return place(row, new_entry(this, chars, value), ENTRY_GAP, ENTRY_GAP);
}

QLayout* App::_build_numbers_row() {
  QHBoxLayout* row = new_row();
  var_wait_after_submit = _number_entry(row, LABEL_WAIT_AFTER_SUBMIT, 0, NUMBER_CHARS,
                                        QString::number(DEFAULT_WAIT_AFTER_SUBMIT_SEC));
  var_interval = _number_entry(row, LABEL_INTERVAL, FIELD_GAP, NUMBER_CHARS,
                               QString::number(DEFAULT_LOOP_INTERVAL_SEC));
  var_max_rounds = _number_entry(row, LABEL_MAX_ROUNDS, FIELD_GAP, NUMBER_CHARS,
                                 QString::number(DEFAULT_MAX_ROUNDS));
  var_max_save_per_round = _number_entry(row, LABEL_MAX_SAVE_PER_ROUND, FIELD_GAP, NUMBER_CHARS,
                                         QString::number(DEFAULT_MAX_SAVE_COUNT_PER_ROUND));
  var_concurrency = _number_entry(row, LABEL_CONCURRENCY, FIELD_GAP, SHORT_NUMBER_CHARS,
                                  QString::number(DEFAULT_CONCURRENCY));
  row->addStretch(1);
  return row;
}

QLayout* App::_build_shapes_row() {
  QHBoxLayout* row = new_row();
  var_enable_916 = place(row, new_check(this, "保留 9:16", DEFAULT_ENABLE_916));
  var_require_916_portrait =
      place(row, new_check(this, "9:16 仅竖版", DEFAULT_REQUIRE_916_PORTRAIT), 8);
  var_enable_43 = place(row, new_check(this, "保留 4:3", DEFAULT_ENABLE_43), FIELD_GAP);
  var_aspect_tol = _number_entry(row, LABEL_ASPECT_TOL, FIELD_GAP, SHORT_NUMBER_CHARS,
                                 QString::number(DEFAULT_ASPECT_TOL));
  row->addStretch(1);
  return row;
}

QLayout* App::_build_restart_row() {
  QHBoxLayout* row = new_row();
  var_autorestart = place(row, new_check(this, "崩溃自动重启", DEFAULT_AUTORESTART));
  var_restart_delay = _number_entry(row, LABEL_RESTART_DELAY, 8, SHORT_NUMBER_CHARS,
                                    QString::number(DEFAULT_RESTART_DELAY));
  const QString log_name = qstr(log_file_path_.filename().string());
  place(row, new QLabel(QStringLiteral("日志文件: %1（保存在 logs/）").arg(log_name), this), 12,
        12);
  row->addStretch(1);
  return row;
}

QLayout* App::_build_buttons_row() {
  QHBoxLayout* row = new_row();
  btn_start = place(row, new QPushButton(QStringLiteral("开始"), this));
  btn_stop = place(row, new QPushButton(QStringLiteral("停止"), this), 10, 10);
  for (QPushButton* button : {btn_start, btn_stop}) {
    // The width is fixed at what the text needs plus 10 pixels on each side, 20 in all.
    button->setFixedWidth(button->sizeHint().width() + 2 * BUTTON_INNER_MARGIN);
  }
  btn_stop->setEnabled(false);
  connect(btn_start, &QPushButton::clicked, this, &App::_start);
  connect(btn_stop, &QPushButton::clicked, this, &App::_stop);
  lbl_stat = place(row, new QLabel(totals_text(0, 0), this), 20, 20);
  row->addStretch(1);
  return row;
}

QLayout* App::_build_log_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  row->setSpacing(0);
  row->addWidget(_label("运行日志："), 0, Qt::AlignLeft);
  txt_log = new LinedTextEdit(LOG_VIEW_LINES, this);
  txt_log->setReadOnly(true);
  txt_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);  // the log's own scroll bar
  row->addWidget(txt_log, 1);
  return row;
}

void App::_choose_output_dir() {
  const QString folder = ask_output_folder();
  // A cancelled dialog gives an empty string, and the folder already entered stays.
  if (!folder.isEmpty()) var_output_dir->setText(folder);
}

QString App::ask_output_folder() {
  return QFileDialog::getExistingDirectory(this);
}

void App::show_error(const QString& title, const QString& text) {
  // Blocks in an event loop of its own until the user closes the box.
  QMessageBox::critical(this, title, text);
}

// Copies the fields as raw text and leaves the parsing to collect_run_params, whose FieldError
// passes through to _start.
RunParams App::_collect_params() const {
  PanelFields fields;
  fields.start_url = str(var_start_url->text());
  fields.output_dir = str(var_output_dir->text());
  fields.wait_after_submit = str(var_wait_after_submit->text());
  fields.interval = str(var_interval->text());
  fields.max_rounds = str(var_max_rounds->text());
  fields.max_save_per_round = str(var_max_save_per_round->text());
  fields.concurrency = str(var_concurrency->text());
  // checkedId is -1 when no button is checked; max turns that into 0, the "fixed" mode, instead of
  // an index before the array.
  fields.mode = MODE_VALUES[std::max(0, var_mode->checkedId())];
  fields.prompts_text = str(txt_prompts->toPlainText());
  fields.enable_916 = var_enable_916->isChecked();
  fields.require_916_portrait = var_require_916_portrait->isChecked();
  fields.enable_43 = var_enable_43->isChecked();
  fields.aspect_tol = str(var_aspect_tol->text());
  return collect_run_params(fields);
}

int64_t App::_restart_delay() const {
  // An entry of -5 gives 0, while text that is no number throws a FieldError under this label,
  // which _start shows like that of any other field.
  return std::max<int64_t>(0,
                           whole_number_field(str(var_restart_delay->text()), LABEL_RESTART_DELAY));
}

void App::_start() {
  // All checks come before the first change to buttons, flag or counters, so a refused start
  // leaves the window as it was.
  RunOrder order;
  try {
    order.params = _collect_params();
    order.restart_delay_sec = _restart_delay();
  } catch (const FieldError& e) {
    show_error(QStringLiteral("错误"),
               QStringLiteral("“%1”中需要填写数字。").arg(field_name(e.field())));
    return;
  }
  if (!order.params.start_url.starts_with("http")) {
    show_error(QStringLiteral("错误"), QStringLiteral("聊天地址不正确。"));
    return;
  }
  // Relies on the list holding at least one entry, as front() on an empty vector is undefined.
  if (order.params.prompts.front().empty()) {
    show_error(QStringLiteral("错误"), QStringLiteral("请填写至少一个提示词。"));
    return;
  }
  btn_start->setEnabled(false);
  btn_stop->setEnabled(true);
  _append_log(QStringLiteral("[INFO] 任务启动…"));
  // Written to the file here as well, because _append_log fills only the view.
  append_to_log_file(log_file_path_, "[INFO] 任务启动…");
  // The flag is shared by all runs and stays set after a stop. It has to be cleared before the
  // thread starts, or the new run would find the old stop request.
  stop_event->clear();
  _show_totals(0, 0);
  lbl_warning->clear();  // a new run has received nothing yet, nor missed anything
  lbl_warning->hide();
  order.autorestart = var_autorestart->isChecked();
  order.log_file = log_file_path_;
  order.attempt = attempt_;
  order.log_q = log_q;
  order.stat_q = stat_q;
  order.stop_event = stop_event;
  // The order carries shared pointers, so the queues and the flag live on with the thread even if
  // the window goes first. Assigning here drops the window's hold on the previous run.
  worker_thread = RunThread::start(std::move(order));
}

Task<void> App::_worker_coroutine(const RunParams& params, LogQueue& log_q, StopFlag& stop_event,
                                  StatQueue& stat_q, const fs::path& log_file) {
  // The parameters are references, and a coroutine's frame keeps only the references, so the
  // caller must keep all five objects alive until the task has finished.
  co_await run_worker_attempt(params, log_q, stop_event, stat_q, log_file);
}

void App::_stop() {
  // Null only until the first successful start.
  if (!worker_thread) return;
  // Only asks the run to stop and returns at once. The buttons do not change here; _drain_queues
  // switches them when the run's closing line arrives.
  stop_event->set();
  _append_log(QStringLiteral("[INFO] 停止信号已发送，请稍候…"));
  append_to_log_file(log_file_path_, "[INFO] 停止信号已发送，请稍候…");
}

void App::_append_log(const QString& msg) {
  // A cursor of its own adds the line at the end without moving the view's cursor there first;
  // read-only mode bars the user's edits, not these.
  QTextCursor end(txt_log->document());
  end.movePosition(QTextCursor::End);
  end.insertText(msg + u'\n');
  txt_log->verticalScrollBar()->setValue(txt_log->verticalScrollBar()->maximum());
}

void App::_show_totals(int64_t rounds, int64_t saved) {
  // The fields behind total_rounds() and total_saved() are set together with the label, so the two
  // agree.
  total_rounds_ = rounds;
  total_saved_ = saved;
  lbl_stat->setText(totals_text(rounds, saved));
}

void App::_drain_queues() {
  while (auto msg = log_q->try_pop()) {
    // This line is a signal and is not shown in the log. Lines queued before it have already been
    // handled, since the queue is emptied in order.
    if (*msg == ENABLE_START_LINE) {
      btn_start->setEnabled(true);
      btn_stop->setEnabled(false);
      // worker_thread is set by now even if the run ended at once: _start assigns it on this same
      // thread, so no drain can run in between.
      if (const auto why = worker_thread->permanent_failure()) {
        show_error(
            QStringLiteral("错误"),
            QStringLiteral("运行无法继续，自动重启也无济于事，请先处理：\n%1").arg(qstr(*why)));
      }
    } else {
      _append_log(qstr(*msg));
      follow_picture_warnings(lbl_warning, *msg);
    }
  }
  while (auto totals = stat_q->try_pop()) _show_totals(totals->first, totals->second);
  // Armed again only after everything is handled, so drains never overlap. While an error box is
  // open no new drain is due, and further lines wait in the queue.
  QTimer::singleShot(DRAIN_PERIOD, this, &App::_drain_queues);
}

bool App::wind_up(std::chrono::milliseconds bound) {
  if (!worker_thread) return true;
  // Set before the abort, so the run can already see the stop request when its attempt is cut
  // short.
  stop_event->set();
  worker_thread->abort();
  // False means the thread was still running when the bound ran out, 2500 ms by default. A run
  // that ended earlier also comes through here, as worker_thread is never cleared.
  return worker_thread->wait_finished(bound);
}

}  // namespace marlowen
