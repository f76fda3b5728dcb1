#include "panel/app.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <variant>
#include <vector>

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
// Lines the log view keeps: hours of a busy run to scroll back through, while the view
// stays quick to lay out; the log file keeps everything.
constexpr int LOG_VIEW_MAX_LINES = 5000;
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
// Width of the rounds progress bar, in pixels: room for "9999 / 9999 轮".
constexpr int ROUNDS_BAR_WIDTH = 240;

QString qstr(const std::string& text) {
  return QString::fromStdString(text);
}
std::string str(const QString& text) {
  return text.toStdString();
}

QString totals_text(int64_t rounds, int64_t saved) {
  return QStringLiteral("轮次：%1   已保存：%2").arg(rounds).arg(saved);
}

// What each tab is doing and how long until it ends, tabs in the order of their numbers:
// "p1：监听中，剩余 37 秒   p2：休息中，剩余 120 秒".
QString progress_text(const std::map<std::string, TabActivity>& activities,
                      std::chrono::steady_clock::time_point now) {
  std::vector<const TabActivity*> tabs;
  for (const auto& [label, activity] : activities) tabs.push_back(&activity);
  std::sort(tabs.begin(), tabs.end(), [](const TabActivity* a, const TabActivity* b) {
    return std::pair(a->label.size(), a->label) < std::pair(b->label.size(), b->label);
  });
  QStringList parts;
  for (const TabActivity* tab : tabs) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(tab->ends_at - now);
    const char* doing = tab->kind == TabActivity::Kind::listening ? "监听中"
                        : tab->kind == TabActivity::Kind::resting ? "休息中"
                                                                  : "等待重启";
    parts.append(QStringLiteral("%1：%2，剩余 %3 秒")
                     .arg(qstr(tab->label), QString::fromUtf8(doing))
                     .arg(std::max<int64_t>(0, left.count())));
  }
  return parts.join(QStringLiteral("   "));
}

// One row of widgets, packed from the left, with the row's outer gaps.
QHBoxLayout* new_row() {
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
  return widget;
}

// `object`, named `name` for those who look it up.
template <typename T>
T* named(T* object, const char* name) {
  object->setObjectName(QString::fromUtf8(name));
  return object;
}

QLineEdit* new_entry(QWidget* parent, const char* name, int chars, const QString& value) {
  auto* entry = named(new QLineEdit(value, parent), name);
  set_width_in_chars(entry, chars);
  return entry;
}

QCheckBox* new_check(QWidget* parent, const char* name, const char* text, bool checked) {
  auto* box = named(new QCheckBox(QString::fromUtf8(text), parent), name);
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

// Keeps `label` showing the tabs' no-picture warnings: `warning` adds its tab's warning
// or, cleared, removes it; another tab's warning stays.
void follow_picture_warning(QLabel* label, const PictureWarning& warning) {
  QStringList shown = label->text().isEmpty() ? QStringList() : label->text().split(u'\n');
  shown.removeAll(qstr(no_picture_warning(warning.label)));
  if (!warning.text.empty()) shown.append(qstr(warning.text));
  label->setText(shown.join(u'\n'));
  label->setVisible(!shown.isEmpty());
}

// The label in front of a field: its text, as the error box names it, without the colon.
QString field_name(const std::string& label) {
  QString name = qstr(label);
  while (name.endsWith(u':') || name.endsWith(u'：')) name.chop(1);
  return name;
}

}  // namespace

QSize first_window_size(const QSize& available, const QSize& minimum) {
  const QSize room(available.width(), available.height() - SCREEN_EDGE_ALLOWANCE);
  return QSize(WINDOW_WIDTH, WINDOW_HEIGHT).boundedTo(room).expandedTo(minimum);
}

App::App(AttemptFn attempt, QString settings_file)
    : attempt_(std::move(attempt)), settings_file_(std::move(settings_file)) {
  if (!attempt_) {
    attempt_ = [](const RunParams& params, LogQueue& log_q, StopFlag& stop_event, StatQueue& stat_q,
                  const fs::path& log_file) {
      return run_worker_attempt(params, log_q, stop_event, stat_q, log_file);
    };
  }
  if (settings_file_.isEmpty()) settings_file_ = default_settings_file();
  settings_file_ = QFileInfo(settings_file_).absoluteFilePath();
  setWindowTitle(QStringLiteral("Marlowen - %1").arg(QString::fromUtf8(PUBLISHER_ADDRESS)));
  setWindowIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));  // until the program has its own
  log_file_path_ = ensure_dir("logs") / ("doubao_" + log_file_stamp() + ".log");
  build_ui();
  const QScreen* shown_on = screen();
  resize(first_window_size(shown_on != nullptr ? shown_on->availableGeometry().size()
                                               : QSize(WINDOW_WIDTH, WINDOW_HEIGHT),
                           minimumSizeHint()));
  load_settings();
  read_library(true);
  QTimer::singleShot(DRAIN_PERIOD, this, &App::drain_queues);
}

QString App::default_settings_file() {
  const QString config =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/marlowen";
  const QString working = QDir::currentPath();
  const QString key = QString::fromLatin1(
      QCryptographicHash::hash(working.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString name = QFileInfo(working).fileName();
  const QString file =
      QStringLiteral("%1/folders/%2-%3.ini").arg(config, name.isEmpty() ? "root" : name, key);
  const QString single_file = config + "/marlowen.ini";
  if (!QFileInfo::exists(file) && QFileInfo::exists(single_file) &&
      QDir().mkpath(config + "/folders")) {
    QFile::rename(single_file, file);
  }
  return file;
}

void App::build_ui() {
  auto* controls = new QWidget(this);
  auto* stack = new RowStackLayout(controls);
  stack->add_row(build_address_row(), false);
  stack->add_row(build_mode_row(), false);
  stack->add_row(build_prompt_row(), true);
  stack->add_row(build_numbers_row(), false);
  stack->add_row(build_shapes_row(), false);
  stack->add_row(build_restart_row(), false);
  stack->add_row(build_buttons_row(), false);
  lbl_library_ = named(new QLabel(QStringLiteral("图库：读取中…"), this), "lbl_library");
  stack->add_row(row_of(lbl_library_), false);
  stack->add_row(build_progress_row(), false);
  lbl_warning_ = named(new_warning_label(this), "lbl_warning");
  stack->add_row(row_of(lbl_warning_), false);
  stack->add_row(build_log_row(), true);

  for (QLineEdit* entry :
       {var_start_url_, var_output_dir_, var_wait_after_submit_, var_interval_, var_max_rounds_,
        var_max_save_per_round_, var_concurrency_, var_restart_delay_, var_aspect_tol_}) {
    remembered_.add_entry(entry);
  }
  for (QCheckBox* box : {var_enable_916_, var_require_916_portrait_, var_enable_43_,
                         var_library_dedupe_, var_autorestart_}) {
    remembered_.add_check(box);
  }
  remembered_.add_choice(var_mode_, QStringList(std::begin(RUN_MODES), std::end(RUN_MODES)));
  remembered_.add_text(txt_prompts_);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(controls);
  splitter->addWidget(build_gallery_panel());
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  splitter->setSizes({WINDOW_WIDTH - GALLERY_WIDTH, GALLERY_WIDTH});
  auto* whole = new QHBoxLayout(this);
  whole->setContentsMargins(0, 0, 0, 0);
  whole->addWidget(splitter);
}

QWidget* App::build_gallery_panel() {
  auto* panel = new QWidget(this);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  column->addWidget(label("最新图片："), 0, Qt::AlignLeft);
  gallery_ = named(new Gallery(panel), "gallery");
  column->addWidget(gallery_, 1);
  connect(gallery_, &Gallery::open_requested, this, &App::open_externally);
  connect(gallery_, &Gallery::open_folder_requested, this, &App::open_externally);
  return panel;
}

QLabel* App::label(const char* text) {
  return new QLabel(QString::fromUtf8(text), this);
}

QLayout* App::build_address_row() {
  QHBoxLayout* row = new_row();
  place(row, label("聊天地址:"));
  var_start_url_ = place(row, new_entry(this, "var_start_url", URL_CHARS, DEFAULT_START_URL),
                         ENTRY_GAP, ENTRY_GAP);
  place(row, label("输出目录:"), 12);
  const QString output_dir = QString::fromStdString(fs::absolute(DEFAULT_OUTPUT_DIR).string());
  var_output_dir_ =
      place(row, new_entry(this, "var_output_dir", FOLDER_CHARS, output_dir), ENTRY_GAP, ENTRY_GAP);
  btn_choose_output_dir_ =
      place(row, named(new QPushButton(QStringLiteral("选择…"), this), "btn_choose_output_dir"));
  connect(btn_choose_output_dir_, &QPushButton::clicked, this, &App::choose_output_dir);
  connect(var_output_dir_, &QLineEdit::editingFinished, this, &App::output_dir_edited);
  auto* open_dir =
      place(row, named(new QPushButton(QStringLiteral("打开目录"), this), "btn_open_output_dir"));
  connect(open_dir, &QPushButton::clicked, this, &App::open_output_dir);
  row->addStretch(1);
  return row;
}

QLayout* App::build_mode_row() {
  QHBoxLayout* row = new_row();
  place(row, label("提示词模式:"));
  var_mode_ = named(new QButtonGroup(this), "var_mode");
  const char* mode_texts[] = {"固定", "轮询", "随机"};
  for (int id = 0; id < 3; ++id) {
    auto* choice = place(row, new QRadioButton(QString::fromUtf8(mode_texts[id]), this));
    var_mode_->addButton(choice, id);
    choice->setChecked(RUN_MODES[id] == std::string(DEFAULT_MODE));
  }
  place(row, label("（多行=多提示词；轮询/随机时每行一条）"), 10, 10);
  row->addStretch(1);
  return row;
}

QLayout* App::build_prompt_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  txt_prompts_ = named(new LinedTextEdit(PROMPT_BOX_LINES, this), "txt_prompts");
  txt_prompts_->setPlainText(QString::fromUtf8(DEFAULT_PROMPT));
  row->addWidget(txt_prompts_);
  return row;
}

QLineEdit* App::number_entry(QHBoxLayout* row, const char* name, const char* label_text, int before,
                             int chars, const QString& value) {
  place(row, label(label_text), before);
  return place(row, new_entry(this, name, chars, value), ENTRY_GAP, ENTRY_GAP);
}

QLayout* App::build_numbers_row() {
  QHBoxLayout* row = new_row();
  var_wait_after_submit_ =
      number_entry(row, "var_wait_after_submit", LABEL_WAIT_AFTER_SUBMIT, 0, NUMBER_CHARS,
                   QString::number(DEFAULT_WAIT_AFTER_SUBMIT_SEC));
  var_interval_ = number_entry(row, "var_interval", LABEL_INTERVAL, FIELD_GAP, NUMBER_CHARS,
                               QString::number(DEFAULT_LOOP_INTERVAL_SEC));
  var_max_rounds_ = number_entry(row, "var_max_rounds", LABEL_MAX_ROUNDS, FIELD_GAP, NUMBER_CHARS,
                                 QString::number(DEFAULT_MAX_ROUNDS));
  var_max_save_per_round_ =
      number_entry(row, "var_max_save_per_round", LABEL_MAX_SAVE_PER_ROUND, FIELD_GAP, NUMBER_CHARS,
                   QString::number(DEFAULT_MAX_SAVE_COUNT_PER_ROUND));
  var_concurrency_ = number_entry(row, "var_concurrency", LABEL_CONCURRENCY, FIELD_GAP,
                                  SHORT_NUMBER_CHARS, QString::number(DEFAULT_CONCURRENCY));
  row->addStretch(1);
  return row;
}

QLayout* App::build_shapes_row() {
  QHBoxLayout* row = new_row();
  var_enable_916_ = place(row, new_check(this, "var_enable_916", "保留 9:16", DEFAULT_ENABLE_916));
  var_require_916_portrait_ = place(
      row, new_check(this, "var_require_916_portrait", "9:16 仅竖版", DEFAULT_REQUIRE_916_PORTRAIT),
      8);
  var_enable_43_ =
      place(row, new_check(this, "var_enable_43", "保留 4:3", DEFAULT_ENABLE_43), FIELD_GAP);
  var_aspect_tol_ = number_entry(row, "var_aspect_tol", LABEL_ASPECT_TOL, FIELD_GAP,
                                 SHORT_NUMBER_CHARS, QString::number(DEFAULT_ASPECT_TOL));
  var_library_dedupe_ = place(
      row, new_check(this, "var_library_dedupe", "跨运行去重", DEFAULT_LIBRARY_DEDUPE), FIELD_GAP);
  var_library_dedupe_->setToolTip(
      QStringLiteral("勾选后，输出目录的图库中已有的图片不再重复保存；"
                     "遇到更大的副本时，替换图库中原有的文件。\n"
                     "不勾选时，只与本次运行保存的图片比较。"));
  row->addStretch(1);
  return row;
}

QLayout* App::build_restart_row() {
  QHBoxLayout* row = new_row();
  var_autorestart_ =
      place(row, new_check(this, "var_autorestart", "崩溃自动重启", DEFAULT_AUTORESTART));
  var_restart_delay_ = number_entry(row, "var_restart_delay", LABEL_RESTART_DELAY, 8,
                                    SHORT_NUMBER_CHARS, QString::number(DEFAULT_RESTART_DELAY));
  const QString log_name = qstr(log_file_path_.filename().string());
  place(row, new QLabel(QStringLiteral("日志文件: %1（保存在 logs/）").arg(log_name), this), 12,
        12);
  row->addStretch(1);
  return row;
}

QLayout* App::build_buttons_row() {
  QHBoxLayout* row = new_row();
  btn_start_ = place(row, named(new QPushButton(QStringLiteral("开始"), this), "btn_start"));
  btn_stop_ = place(row, named(new QPushButton(QStringLiteral("停止"), this), "btn_stop"), 10, 10);
  for (QPushButton* button : {btn_start_, btn_stop_}) {
    button->setFixedWidth(button->sizeHint().width() + 2 * BUTTON_INNER_MARGIN);
  }
  btn_stop_->setEnabled(false);
  connect(btn_start_, &QPushButton::clicked, this, &App::start);
  connect(btn_stop_, &QPushButton::clicked, this, &App::stop);
  lbl_stat_ = place(row, named(new QLabel(totals_text(0, 0), this), "lbl_stat"), 20, 20);
  row->addStretch(1);
  btn_restore_defaults_ =
      place(row, named(new QPushButton(QStringLiteral("恢复默认"), this), "btn_restore_defaults"));
  connect(btn_restore_defaults_, &QPushButton::clicked, this, &App::restore_defaults);
  return row;
}

QLayout* App::build_progress_row() {
  QHBoxLayout* row = new_row();
  lbl_progress_ = place(row, named(new QLabel(this), "lbl_progress"));
  row->addStretch(1);
  bar_rounds_ = place(row, named(new QProgressBar(this), "bar_rounds"), FIELD_GAP);
  bar_rounds_->setFormat(QStringLiteral("%v / %m 轮"));
  bar_rounds_->setFixedWidth(ROUNDS_BAR_WIDTH);
  bar_rounds_->hide();
  return row;
}

QLayout* App::build_log_row() {
  auto* row = new QVBoxLayout;
  row->setContentsMargins(ROW_GAP_X, ROW_GAP_Y, ROW_GAP_X, ROW_GAP_Y);
  row->setSpacing(0);
  row->addWidget(label("运行日志："), 0, Qt::AlignLeft);
  txt_log_ = named(new LogView(LOG_VIEW_LINES, LOG_VIEW_MAX_LINES, this), "txt_log");
  row->addWidget(txt_log_, 1);
  return row;
}

void App::choose_output_dir() {
  const QString folder = ask_output_folder();
  if (folder.isEmpty()) return;
  var_output_dir_->setText(folder);
  output_dir_edited();
}

QString App::output_dir_text() const {
  return var_output_dir_->text().trimmed();
}

void App::output_dir_edited() {
  if (output_dir_text() != library_folder_) read_library(true);
}

void App::read_library(bool with_gallery) {
  if (with_gallery) gallery_->clear_pictures();  // they are another folder's
  library_gallery_due_ = library_gallery_due_ || with_gallery;
  library_folder_ = output_dir_text();
  const uint64_t read = ++library_reads_;
  const size_t latest_limit = library_gallery_due_ ? GALLERY_MAX_PICTURES : 0;
  library_reader_.read(str(library_folder_), latest_limit, [this, read](LibrarySummary summary) {
    if (read == library_reads_) show_library(std::move(summary));
  });
}

void App::show_library(LibrarySummary summary) {
  // Below any picture that the run saved meanwhile.
  if (library_gallery_due_) gallery_->show_older_pictures(summary.latest);
  library_gallery_due_ = false;
  summary.latest.clear();
  library_ = std::move(summary);
  lbl_library_->setText(library_line_text(library_));
  lbl_library_->setToolTip(library_.error);
}

void App::count_library_save(const PictureSaved& saved) {
  if (library_.state == LibrarySummary::State::kUnreadable) return;
  library_.state = LibrarySummary::State::kRead;  // the run's first save makes the library
  if (!saved.upgraded) library_.pictures += 1;
  library_.bytes += saved.bytes - saved.replaced_bytes;
  lbl_library_->setText(library_line_text(library_));
}

void App::open_output_dir() {
  const QString folder = output_dir_text();
  std::error_code ec;
  fs::create_directories(str(folder), ec);  // a folder no run has written to yet
  if (ec || !open_externally(folder)) {
    show_error(QStringLiteral("错误"), QStringLiteral("无法打开目录：%1").arg(folder));
  }
}

bool App::open_externally(const QString& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString App::ask_output_folder() {
  return QFileDialog::getExistingDirectory(this, QStringLiteral("选择输出文件夹"),
                                           output_dir_text());
}

bool App::confirm(const QString& question) {
  return QMessageBox::question(this, QStringLiteral("确认"), question) == QMessageBox::Yes;
}

void App::show_error(const QString& title, const QString& text) {
  QMessageBox::critical(this, title, text);
}

RunParams App::collect_params() const {
  PanelFields fields;
  fields.start_url = str(var_start_url_->text());
  fields.output_dir = str(var_output_dir_->text());
  fields.wait_after_submit = str(var_wait_after_submit_->text());
  fields.interval = str(var_interval_->text());
  fields.max_rounds = str(var_max_rounds_->text());
  fields.max_save_per_round = str(var_max_save_per_round_->text());
  fields.concurrency = str(var_concurrency_->text());
  fields.mode = RUN_MODES[std::max(0, var_mode_->checkedId())];
  fields.prompts_text = str(txt_prompts_->toPlainText());
  fields.enable_916 = var_enable_916_->isChecked();
  fields.require_916_portrait = var_require_916_portrait_->isChecked();
  fields.enable_43 = var_enable_43_->isChecked();
  fields.aspect_tol = str(var_aspect_tol_->text());
  fields.library_dedupe = var_library_dedupe_->isChecked();
  return collect_run_params(fields);
}

int64_t App::restart_delay() const {
  return std::clamp<int64_t>(
      whole_number_field(str(var_restart_delay_->text()), LABEL_RESTART_DELAY), 0,
      LONGEST_WAIT_SEC);
}

void App::start() {
  RunOrder order;
  try {
    order.params = collect_params();
    order.restart_delay_sec = restart_delay();
  } catch (const FieldError& e) {
    show_error(QStringLiteral("错误"),
               QStringLiteral("“%1”中需要填写数字。").arg(field_name(e.field())));
    return;
  }
  if (const auto fault = run_params_fault(order.params)) {
    show_error(QStringLiteral("错误"), QString::fromUtf8(fault->text));
    return;
  }
  save_settings();
  show_running(true);
  append_log(QStringLiteral("[INFO] 任务启动…"));
  append_to_log_file(log_file_path_, "[INFO] 任务启动…");
  stop_event_->clear();
  activities_.clear();
  summary_.restart();
  bar_rounds_->setVisible(order.params.max_rounds > 0);
  bar_rounds_->setRange(0, static_cast<int>(std::min<int64_t>(order.params.max_rounds, INT_MAX)));
  show_totals();
  lbl_warning_->clear();  // a new run has received nothing yet, nor missed anything
  lbl_warning_->hide();
  show_progress();
  order.autorestart = var_autorestart_->isChecked();
  order.log_file = log_file_path_;
  order.attempt = attempt_;
  order.log_q = log_q_;
  order.stat_q = stat_q_;
  order.stop_event = stop_event_;
  worker_thread_ = RunThread::create(std::move(order));
  connect(worker_thread_.get(), &RunThread::ended, this, &App::on_run_ended, Qt::QueuedConnection);
  worker_thread_->start();
}

void App::show_running(bool running) {
  btn_start_->setEnabled(!running);
  btn_stop_->setEnabled(running);
  btn_stop_->setText(QStringLiteral("停止"));
  remembered_.set_enabled(!running);
  btn_choose_output_dir_->setEnabled(!running);
  btn_restore_defaults_->setEnabled(!running);
}

void App::stop() {
  if (!worker_thread_) return;
  if (stop_event_->is_set()) {
    stop_now();
    return;
  }
  stop_event_->set();
  append_log(QStringLiteral("[INFO] 停止信号已发送，请稍候…"));
  append_to_log_file(log_file_path_, "[INFO] 停止信号已发送，请稍候…");
  btn_stop_->setText(QStringLiteral("立即停止"));
}

// The second press: the rounds under way are not waited for, the browser closes at once.
void App::stop_now() {
  worker_thread_->abort();
  btn_stop_->setEnabled(false);
  append_log(QStringLiteral("[INFO] 立即停止，正在关闭浏览器…"));
  append_to_log_file(log_file_path_, "[INFO] 立即停止，正在关闭浏览器…");
}

void App::append_log(const QString& msg) {
  txt_log_->append_lines({msg});
}

void App::show_totals() {
  total_rounds_ = summary_.rounds();
  total_saved_ = summary_.saved_total();
  lbl_stat_->setText(totals_text(total_rounds_, total_saved_));
  bar_rounds_->setValue(
      static_cast<int>(std::min<int64_t>(summary_.rounds_ended(), bar_rounds_->maximum())));
}

void App::drain_queues() {
  take_queued();
  QTimer::singleShot(DRAIN_PERIOD, this, &App::drain_queues);
}

void App::take_queued() {
  QStringList lines;
  while (auto msg = log_q_->try_pop()) lines.append(qstr(*msg));
  txt_log_->append_lines(lines);
  while (auto event = stat_q_->try_pop()) {
    summary_.count(*event);
    show_status_event(*event);
  }
  show_totals();  // every attempt's rounds and saves so far
  show_progress();
}

void App::show_status_event(const StatusEvent& event) {
  if (const auto* warning = std::get_if<PictureWarning>(&event)) {
    follow_picture_warning(lbl_warning_, *warning);
  } else if (const auto* activity = std::get_if<TabActivity>(&event)) {
    activities_[activity->label] = *activity;
    if (activity->kind == TabActivity::Kind::listening) {
      prompts_by_round_[activity->round_no] = qstr(activity->prompt);
    }
  } else if (const auto* saved = std::get_if<PictureSaved>(&event)) {
    count_library_save(*saved);
    const auto prompt = prompts_by_round_.find(saved->round_no);
    gallery_->show_picture({QFileInfo(qstr(saved->path.string())).absoluteFilePath(),
                            saved->upgraded, saved->width, saved->height,
                            prompt == prompts_by_round_.end() ? QString() : prompt->second});
  }
}

void App::show_progress() {
  lbl_progress_->setText(progress_text(activities_, std::chrono::steady_clock::now()));
}

// Everything the run queued came before its end, so no line or total of it can reach the
// window after the next Start.
void App::on_run_ended() {
  take_queued();
  activities_.clear();
  show_progress();
  append_log(summary_.text());
  append_to_log_file(log_file_path_, summary_.text().toStdString());
  show_running(false);
  read_library(false);  // the run's upgrades, and the saves of other programs meanwhile
  if (const auto why = worker_thread_->permanent_failure()) {
    show_error(QStringLiteral("错误"),
               QStringLiteral("运行无法继续，自动重启也无济于事，请先处理：\n%1").arg(qstr(*why)));
  }
}

void App::restore_defaults() {
  // The prompts are the user's work: they go only when the user says so.
  if (txt_prompts_->toPlainText() != QString::fromUtf8(DEFAULT_PROMPT) &&
      !confirm(QStringLiteral("恢复默认会用默认提示词替换当前的提示词，确定吗？"))) {
    return;
  }
  remembered_.restore_defaults();
  output_dir_edited();
}

void App::load_settings() {
  QSettings settings(settings_file_, QSettings::IniFormat);
  if (!remembered_.load(settings)) {
    append_log(QStringLiteral("[WARN] 设置文件无法读取，已使用默认设置：%1").arg(settings_file_));
  }
}

// A file that could not be read is replaced by the fields as they are now.
void App::save_settings() {
  if (QSettings(settings_file_, QSettings::IniFormat).status() != QSettings::NoError) {
    QFile::remove(settings_file_);
  }
  QSettings settings(settings_file_, QSettings::IniFormat);
  if (!remembered_.save(settings)) {
    append_log(QStringLiteral("[WARN] 设置无法保存：%1").arg(settings_file_));
  }
}

void App::closeEvent(QCloseEvent* event) {
  save_settings();
  QWidget::closeEvent(event);
}

bool App::wind_up(std::chrono::milliseconds bound) {
  if (!worker_thread_) return true;
  stop_event_->set();
  worker_thread_->abort();
  return worker_thread_->wait_finished(bound);
}

bool load_qt_translations(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace marlowen
