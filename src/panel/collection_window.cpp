/*
 * Shows a library as a grid of tiles, with filters above it and an export row below, and sends
 * catalog reads, prompt searches and exports to the library's thread. A reading ends in
 * take_catalog, which goes on through apply_filters to show_matches; a changed filter enters the
 * same path at apply_filters with the catalog already held. Thumbnails follow on a timer that
 * scrolling, resizing and a model reset start again. The library's thread does one job at a time,
 * so a reading asked for during an export waits for its end. export_cancel_ is both the flag that
 * stops an export and the sign that one is running, so it is set before the export's controls are
 * shown and reset before they are hidden.
 */
#include "panel/collection_window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <algorithm>
#include <set>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "panel/flow_layout.h"
#include "panel/library_summary.h"
#include "panel/widgets.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

// The largest shorter side the size field offers, in pixels, and its step.
constexpr int MAX_MIN_SIDE = 10000;
constexpr int MIN_SIDE_STEP = 100;
// Pictures left out (missing or broken) the report line names of each kind; the rest are
// in its tooltip.
constexpr int REPORT_MISSING_NAMED = 3;
constexpr const char* DAY_FORMAT = "yyyy-MM-dd";
// Gaps between the controls of a wrapping row and between its lines, in pixels.
constexpr int FLOW_GAP_X = 12;
constexpr int FLOW_GAP_Y = 6;
// The layout field's width, in characters of its font: its longest choice is cut short
// rather than widen the window.
constexpr int LAYOUT_CHOICE_CHARS = 12;

// The shapes as the shape field offers them, in PictureShape's order.
const char* const SHAPE_LABELS[] = {"全部", "9:16", "4:3", "其他"};
// The orders as the sort field offers them, in TileOrder's order.
const char* const ORDER_LABELS[] = {"最新在前", "最早在前", "按提示词", "按尺寸（大在前）"};
// The layouts as the layout field offers them, in ExportLayout's order.
const char* const LAYOUT_LABELS[] = {"只有图片", "图片 + 同名 .txt 提示词",
                                     "图片 + metadata.jsonl"};

// The settings keys, under the window's group, and a library's own group of filters.
constexpr const char* SETTINGS_GROUP = "collection";
constexpr const char* GEOMETRY_KEY = "geometry";
constexpr const char* FILTERS_GROUP = "filters";

// An empty string stands for no day, both in the filter and in the settings.
std::string day_of(const DayField* field) {
  return field->day().isNull()
             ? std::string()
             : field->day().toString(QString::fromLatin1(DAY_FORMAT)).toStdString();
}

// Entries keep the order of `labels`. Their indices are cast to the enums and the saved choices
// are indices too, so a label inserted in the middle changes what a saved choice means.
template <size_t N>
QComboBox* new_choice(QWidget* parent, const char* name, const char* const (&labels)[N]) {
  auto* box = named(new QComboBox(parent), name);
  for (const char* label : labels) box->addItem(QString::fromUtf8(label));
  return box;
}

// A control of a wrapping row with its label in front: the two stay on one line.
QWidget* labelled(QWidget* parent, const QString& text, QWidget* field) {
  auto* group = new QWidget(parent);
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(ENTRY_GAP);
  row->addWidget(new QLabel(text, group));
  // The field arrives as a child of the whole row. Under the group it is shown and hidden together
  // with its label, which the computer field relies on.
  field->setParent(group);
  row->addWidget(field);
  return group;
}

// The group of the settings file under which a library's filters are kept: a key of its
// folder and address, so that each library has its own.
QString filters_group_of(const fs::path& output_dir, const std::string& library_url) {
  // Made absolute, so that a relative and an absolute spelling of the folder give the same key.
  // The line break keeps the end of the folder apart from the start of the address.
  const QByteArray place =
      QByteArray::fromStdString(fs::absolute(output_dir).string() + '\n' + library_url);
  // The slash makes a subgroup in QSettings. The first 16 hex digits of the hash are 64 bits of
  // it, enough to tell a user's libraries apart.
  return QStringLiteral("%1/%2").arg(
      QString::fromUtf8(FILTERS_GROUP),
      QString::fromLatin1(
          QCryptographicHash::hash(place, QCryptographicHash::Sha256).toHex().left(16)));
}

}  // namespace

CollectionWindow::CollectionWindow(QWidget* parent, fs::path output_dir, std::string library_url,
                                   Desktop& desktop, QString settings_file)
    : QWidget(parent, Qt::Window),
      output_dir_(std::move(output_dir)),
      library_url_(std::move(library_url)),
      desktop_(desktop),
      settings_file_(std::move(settings_file)),
      library_(this, output_dir_, library_url_) {
  // Closing the window destroys it, and with it library_: jobs under way go on, but nothing they
  // hand back reaches the window.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(
      QStringLiteral("图库 - %1")
          .arg(QString::fromStdString(library_url_.empty() ? fs::absolute(output_dir_).string()
                                                           : library_url_)));
  auto* column = new QVBoxLayout(this);
  column->addWidget(build_filters_row());
  lbl_count_ = named(new QLabel(QStringLiteral("正在读取图库…"), this), "lbl_count");
  lbl_count_->setWordWrap(true);
  column->addWidget(lbl_count_);
  // The grid comes before the export row, whose button for selecting everything is connected to
  // grid_.
  build_grid();
  column->addWidget(grid_, 1);
  column->addWidget(build_export_row());
  lbl_export_report_ = named(new QLabel(this), "lbl_export_report");
  lbl_export_report_->setWordWrap(true);
  column->addWidget(lbl_export_report_);
  // Goes on to update_count_line, which uses the grid, the model, the count label and the export
  // button, so all of them must exist by now.
  show_exporting(false);
  // Setting the fields fires their signals, but apply_filters returns at once while catalog_ is
  // null.
  load_filters();
  // After the rows are built, so that the minimum size takes in their controls.
  size_to_screen();
  saved_pictures_delay_.setSingleShot(true);
  saved_pictures_delay_.setInterval(SAVED_PICTURES_DELAY);
  connect(&saved_pictures_delay_, &QTimer::timeout, this, &CollectionWindow::refresh);
  read_catalog();
}

CollectionWindow::~CollectionWindow() {
  // The flag is shared with the job, which can still read it after the window is gone.
  if (export_cancel_) export_cancel_->store(true);
  // The thumbnails go with the grid's model, and the memory they held goes back to the
  // system: the allocator would keep it for the program otherwise.
  grid_->viewport()->removeEventFilter(this);
  // The filters and the selection's connections go before the grid does: events or signals sent
  // while it is destroyed would otherwise reach eventFilter or update_count_line, which use grid_
  // and model_.
  grid_->removeEventFilter(this);
  disconnect(grid_->selectionModel(), nullptr, this, nullptr);
  // The view goes before the model it shows. Both are children of this window, and deleting a
  // child takes it off its parent's list, so Qt does not delete it again.
  delete grid_;
  delete model_;
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// The two are compared as written: a relative path does not equal the absolute path of the same
// folder.
bool CollectionWindow::shows(const fs::path& output_dir, const std::string& library_url) const {
  return output_dir == output_dir_ && library_url == library_url_;
}

void CollectionWindow::closeEvent(QCloseEvent* event) {
  // Only asks the export to stop; closing does not wait for it.
  if (export_cancel_) export_cancel_->store(true);
  save_settings();
  QWidget::closeEvent(event);
}

QWidget* CollectionWindow::build_filters_row() {
  auto* row = new QWidget(this);
  auto* flow = new FlowLayout(row, FLOW_GAP_X, FLOW_GAP_Y);
  txt_search_ = named(new QLineEdit(row), "txt_search");
  txt_search_->setPlaceholderText(QStringLiteral("输入两个字以上查找"));
  txt_search_->setClearButtonEnabled(true);
  flow->addWidget(labelled(row, QStringLiteral("提示词："), txt_search_));
  date_since_ = new DayField(row, "date_since");
  flow->addWidget(labelled(row, QStringLiteral("日期："), date_since_));
  date_until_ = new DayField(row, "date_until");
  flow->addWidget(labelled(row, QStringLiteral("至"), date_until_));
  cmb_shape_ = new_choice(row, "cmb_shape", SHAPE_LABELS);
  flow->addWidget(labelled(row, QStringLiteral("形状："), cmb_shape_));
  spin_min_side_ = named(new QSpinBox(row), "spin_min_side");
  // Qt shows the special text at the lowest value, so 0 reads as no limit.
  spin_min_side_->setRange(0, MAX_MIN_SIDE);
  spin_min_side_->setSingleStep(MIN_SIDE_STEP);
  spin_min_side_->setSpecialValueText(QStringLiteral("不限"));
  spin_min_side_->setSuffix(QStringLiteral(" px"));
  flow->addWidget(labelled(row, QStringLiteral("最小边长："), spin_min_side_));
  cmb_sort_ = new_choice(row, "cmb_sort", ORDER_LABELS);
  flow->addWidget(labelled(row, QStringLiteral("排序："), cmb_sort_));
  cmb_computer_ = named(new QComboBox(row), "cmb_computer");
  // Index 0 stands for every computer; filter_from_fields takes the entries after it as names.
  cmb_computer_->addItem(QStringLiteral("全部电脑"));
  QWidget* computer = labelled(row, QStringLiteral("电脑："), cmb_computer_);
  flow->addWidget(computer);
  // Hides the label with the field. Without a library address the grid shows a single folder's
  // library, and there is nothing to choose.
  computer->setVisible(!library_url_.empty());
  btn_refresh_ = named(new QPushButton(QStringLiteral("刷新"), row), "btn_refresh");
  btn_refresh_->setToolTip(QStringLiteral("重新读取图库（F5）"));
  flow->addWidget(btn_refresh_);
  connect(btn_refresh_, &QPushButton::clicked, this, &CollectionWindow::refresh);
  auto* refresh_key = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refresh_key, &QShortcut::activated, this, &CollectionWindow::refresh);

  search_delay_.setSingleShot(true);
  search_delay_.setInterval(SEARCH_DELAY);
  connect(&search_delay_, &QTimer::timeout, this, &CollectionWindow::apply_filters);
  // Each change starts the timer anew, so a search waits for a pause in the typing. Return does
  // not wait, and apply_filters stops the timer so that the same text is not searched for again.
  connect(txt_search_, &QLineEdit::textChanged, this, [this] { search_delay_.start(); });
  connect(txt_search_, &QLineEdit::returnPressed, this, &CollectionWindow::apply_filters);
  for (DayField* field : {date_since_, date_until_}) {
    connect(field, &DayField::day_changed, this, &CollectionWindow::apply_filters);
  }
  for (QComboBox* box : {cmb_shape_, cmb_sort_, cmb_computer_}) {
    connect(box, &QComboBox::currentIndexChanged, this, &CollectionWindow::apply_filters);
  }
  connect(spin_min_side_, &QSpinBox::valueChanged, this, &CollectionWindow::apply_filters);
  return row;
}

void CollectionWindow::build_grid() {
  model_ = new CollectionModel(this, fs::absolute(output_dir_));
  grid_ = named(new QListView(this), "collection_grid");
  grid_->setViewMode(QListView::ListMode);
  grid_->setFlow(QListView::LeftToRight);
  grid_->setWrapping(true);
  grid_->setResizeMode(QListView::Adjust);
  grid_->setMovement(QListView::Static);
  // The view then measures one tile and takes its size for all the others, so the delegate's
  // sizeHint must not depend on the index.
  grid_->setUniformItemSizes(true);
  grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid_->setItemDelegate(new CollectionTileDelegate(grid_));
  // The same sum as the delegate's sizeHint; load_tiles_in_view also counts lines and columns by
  // it.
  grid_->setGridSize(QSize(TILE_WIDTH + TILE_PADDING, TILE_HEIGHT + TILE_PADDING));
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  grid_->setModel(model_);
  // Two tiles side by side at the least.
  grid_->setMinimumWidth(2 * (TILE_WIDTH + TILE_PADDING) +
                         grid_->verticalScrollBar()->sizeHint().width() + 2 * grid_->frameWidth());
  lbl_empty_ = named(new QLabel(grid_->viewport()), "lbl_empty");
  lbl_empty_->setAlignment(Qt::AlignCenter);
  lbl_empty_->setWordWrap(true);
  // A layout on the viewport keeps the label centred over the tile area when the window is
  // resized.
  auto* over_grid = new QVBoxLayout(grid_->viewport());
  over_grid->addWidget(lbl_empty_);
  lbl_empty_->hide();
  view_settle_delay_.setSingleShot(true);
  view_settle_delay_.setInterval(VIEW_SETTLE_DELAY);
  connect(&view_settle_delay_, &QTimer::timeout, this, &CollectionWindow::load_tiles_in_view);
  // Starting a running timer restarts it: during a long scroll no thumbnail is asked for until the
  // view rests.
  const auto view_moved = [this] { view_settle_delay_.start(); };
  connect(grid_->verticalScrollBar(), &QScrollBar::valueChanged, this, view_moved);
  // New rows may need thumbnails although the scroll bar has not moved.
  connect(model_, &QAbstractItemModel::modelReset, this, view_moved);
  grid_->viewport()->installEventFilter(this);
  grid_->installEventFilter(this);  // Delete
  connect(grid_, &QListView::doubleClicked, this, &CollectionWindow::open_picture);
  connect(grid_, &QWidget::customContextMenuRequested, this, &CollectionWindow::show_context_menu);
  // Connected after setModel, which gives the view a new selection model; a connection made
  // earlier would be to the old one.
  connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CollectionWindow::update_count_line);
  // The count line names missing and broken files, and these come to light one by one as
  // thumbnails are tried.
  connect(model_, &CollectionModel::file_trouble_found, this, &CollectionWindow::update_count_line);
}

bool CollectionWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->viewport() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    // Only noted: the event still goes on to the view, which lays out its tiles by it.
    view_settle_delay_.start();
  }
  if (watched == grid_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
    trash_selected();
    // The key press ends here and the grid does not see it.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void CollectionWindow::load_tiles_in_view() {
  const QSize cell = grid_->gridSize();
  const QRect view = grid_->viewport()->rect();
  // The first tile in view: the top line may show only the gap below a tile.
  QModelIndex first;
  // Probes down the middle of the first column, 8 pixels at a time over one cell's height, and
  // stops at the first tile hit.
  for (int y = 0; y < cell.height() && !first.isValid(); y += TILE_PADDING) {
    first = grid_->indexAt(QPoint(cell.width() / 2, y));
  }
  // At least 1, as a view narrower than a cell would give 0 and the remainder below would divide
  // by it. A view 980 wide has 980 / 98 = 10 tiles to a line.
  const int per_line = std::max(1, view.width() / cell.width());
  // Two lines more than fit whole, for those cut at the top and the bottom, then the lines ahead.
  // A view 840 high has 840 / 168 = 5 whole lines, so 7 and those ahead.
  const int lines = view.height() / cell.height() + 2 + TILE_LINES_AHEAD;
  // Back to the start of its line: with 10 to a line, tile 23 gives 20. Without a tile at the top
  // it starts at 0.
  const int start = first.isValid() ? first.row() - first.row() % per_line : 0;
  // The last tile is included, hence the -1. The range may run past the end of the list, as the
  // model clamps it.
  model_->load_thumbnails(start, start + lines * per_line - 1);
}

QWidget* CollectionWindow::build_export_row() {
  auto* row = new QWidget(this);
  auto* flow = new FlowLayout(row, FLOW_GAP_X, FLOW_GAP_Y);
  btn_select_all_ = named(new QPushButton(QStringLiteral("全选"), row), "btn_select_all");
  flow->addWidget(btn_select_all_);
  connect(btn_select_all_, &QPushButton::clicked, grid_, &QListView::selectAll);
  cmb_layout_ = new_choice(row, "cmb_layout", LAYOUT_LABELS);
  cmb_layout_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cmb_layout_->setMinimumContentsLength(LAYOUT_CHOICE_CHARS);
  flow->addWidget(labelled(row, QStringLiteral("导出方式："), cmb_layout_));
  chk_strip_provenance_ =
      named(new QCheckBox(QStringLiteral("去除来源信息"), row), "chk_strip_provenance");
  chk_strip_provenance_->setToolTip(
      QStringLiteral("复制的图片不带提示词、来源地址和时间等信息，适合公开分享"));
  flow->addWidget(chk_strip_provenance_);
  btn_export_ = named(new QPushButton(QStringLiteral("导出…"), row), "btn_export");
  flow->addWidget(btn_export_);
  export_progress_ = named(new QProgressBar(row), "export_progress");
  flow->addWidget(export_progress_);
  btn_cancel_export_ = named(new QPushButton(QStringLiteral("取消"), row), "btn_cancel_export");
  flow->addWidget(btn_cancel_export_);
  connect(btn_export_, &QPushButton::clicked, this, &CollectionWindow::start_export);
  connect(btn_cancel_export_, &QPushButton::clicked, this, [this] {
    // The export reads the flag on its own thread and ends by itself. The controls stay until its
    // report arrives; the button is disabled meanwhile, since the request has been made.
    if (export_cancel_) export_cancel_->store(true);
    btn_cancel_export_->setEnabled(false);
  });
  return row;
}

void CollectionWindow::size_to_screen() {
  if (!settings_file_.isEmpty()) {
    QSettings settings(settings_file_, QSettings::IniFormat);
    settings.beginGroup(QString::fromUtf8(SETTINGS_GROUP));
    // Fails on the empty array of a first opening, and the default size below is used instead.
    if (restoreGeometry(settings.value(QString::fromUtf8(GEOMETRY_KEY)).toByteArray())) return;
  }
  const QScreen* shown_on = screen();
  const QSize wanted(COLLECTION_WIDTH, COLLECTION_HEIGHT);
  // Without a known screen the wanted size stands in for the room available, so the screen sets no
  // limit.
  resize(fitted_window_size(wanted,
                            shown_on != nullptr ? shown_on->availableGeometry().size() : wanted,
                            minimumSizeHint()));
}

void CollectionWindow::load_filters() {
  if (settings_file_.isEmpty()) return;
  QSettings settings(settings_file_, QSettings::IniFormat);
  settings.beginGroup(QString::fromUtf8(SETTINGS_GROUP));
  settings.beginGroup(filters_group_of(output_dir_, library_url_));
  txt_search_->setText(settings.value(txt_search_->objectName()).toString());
  for (DayField* field : {date_since_, date_until_}) {
    // A day that is absent or cannot be parsed becomes the null day, which means no limit.
    field->set_day(parse_day(settings.value(field->objectName()).toString()).value_or(QDate()));
  }
  // The computer field is not among them: its names come only with the catalog.
  for (QComboBox* box : {cmb_shape_, cmb_sort_}) {
    const int choice = settings.value(box->objectName(), 0).toInt();
    // An index that the field does not have is ignored, and the field keeps its first choice.
    if (choice >= 0 && choice < box->count()) box->setCurrentIndex(choice);
  }
  spin_min_side_->setValue(settings.value(spin_min_side_->objectName(), 0).toInt());
  search_delay_.stop();  // the filters are applied once the catalog is read
}

void CollectionWindow::save_settings() const {
  if (settings_file_.isEmpty()) return;
  QSettings settings(settings_file_, QSettings::IniFormat);
  settings.beginGroup(QString::fromUtf8(SETTINGS_GROUP));
  // Written before the inner group is opened: the geometry is one for all libraries, while the
  // filters below belong to this library alone.
  settings.setValue(QString::fromUtf8(GEOMETRY_KEY), saveGeometry());
  settings.beginGroup(filters_group_of(output_dir_, library_url_));
  settings.setValue(txt_search_->objectName(), txt_search_->text());
  for (const DayField* field : {date_since_, date_until_}) {
    settings.setValue(field->objectName(), QString::fromStdString(day_of(field)));
  }
  for (const QComboBox* box : {cmb_shape_, cmb_sort_}) {
    settings.setValue(box->objectName(), box->currentIndex());
  }
  settings.setValue(spin_min_side_->objectName(), spin_min_side_->value());
}

void CollectionWindow::picture_saved() {
  // A running timer is left alone, not restarted, so that pictures saved in quick succession
  // cannot put the refresh off for ever. Those saved during the wait are covered by the same
  // reading.
  if (!saved_pictures_delay_.isActive()) saved_pictures_delay_.start();
}

void CollectionWindow::refresh() {
  // The reading that starts now also covers the pictures the timer was waiting for.
  saved_pictures_delay_.stop();
  read_catalog();
}

void CollectionWindow::read_catalog() {
  // Counts readings and searches whose outcome has not come back; success and failure each take
  // one off.
  ++pending_searches_;
  library_.run(
      [this](PictureLibrary& library) -> CollectionLibrary::Then {
        // Runs on the library's thread and leaves the window alone. `this` is used only in the
        // function returned, which runs on the window's thread and is dropped when the window is
        // gone.
        auto catalog = std::make_shared<const std::vector<CatalogRow>>(library.catalog());
        return [this, catalog] {
          --pending_searches_;
          take_catalog(catalog);
        };
      },
      [this](const QString& reason) {
        // The catalog read before, if there is one, stays on show; only the line above the grid
        // tells of the failure.
        --pending_searches_;
        lbl_count_->setText(QStringLiteral("无法读取图库：%1").arg(reason));
      });
}

void CollectionWindow::take_catalog(Catalog catalog) {
  catalog_ = std::move(catalog);
  // A set, so that each name comes once and in order.
  std::set<std::string> computers;
  for (const CatalogRow& row : *catalog_) computers.insert(row.computer);
  for (const std::string& computer : computers) {
    const QString name = QString::fromStdString(computer);
    // Names are added but not removed, so the user's choice stands through a refresh. Rows without
    // a computer's name add no entry.
    if (!computer.empty() && cmb_computer_->findText(name) < 0) cmb_computer_->addItem(name);
  }
  apply_filters();
}

PictureFilter CollectionWindow::filter_from_fields() const {
  PictureFilter filter;
  // Blanks alone count as no prompt, and apply_filters then skips the search.
  filter.prompt = txt_search_->text().trimmed().toStdString();
  filter.since = day_of(date_since_);
  filter.until = day_of(date_until_);
  // The index is the enum's value, which holds as long as SHAPE_LABELS follows PictureShape's
  // order.
  filter.shape = static_cast<PictureShape>(cmb_shape_->currentIndex());
  filter.min_side = spin_min_side_->value();
  if (cmb_computer_->currentIndex() > 0)
    filter.computer = cmb_computer_->currentText().toStdString();
  return filter;
}

void CollectionWindow::apply_filters() {
  search_delay_.stop();
  if (catalog_ == nullptr) return;  // applied once the catalog is read
  const PictureFilter filter = filter_from_fields();
  // Numbered even when no search follows, so that clearing the prompt also outdates a search still
  // under way.
  const uint64_t search = ++searches_;
  if (filter.prompt.empty()) {
    // Without a prompt the catalog in memory is enough, and the tiles change at once.
    show_matches({}, filter);
    return;
  }
  ++pending_searches_;
  library_.run(
      [this, filter, search](PictureLibrary& library) -> CollectionLibrary::Then {
        auto ids = library.prompt_matches(filter.prompt);
        return [this, filter, search, ids = std::move(ids)] {
          --pending_searches_;
          // Only the newest request may change the grid: if search 1 returns when searches_ is
          // already 2, its ids are dropped. The filter was captured with the search, so the ids
          // and the other fields belong together.
          if (search == searches_) show_matches(ids, filter);
        };
      },
      [this](const QString& reason) {
        --pending_searches_;
        lbl_count_->setText(QStringLiteral("无法查找：%1").arg(reason));
      });
}

void CollectionWindow::show_matches(const std::vector<int64_t>& prompt_ids,
                                    const PictureFilter& filter) {
  std::vector<size_t> rows = filter_rows(*catalog_, filter, prompt_ids);
  // The order is no part of the filter: it is read now, when the rows are shown. sort_tiles counts
  // on rows that are still newest first.
  sort_tiles(*catalog_, rows, static_cast<TileOrder>(cmb_sort_->currentIndex()));
  shown_bytes_ = 0;
  for (const size_t row : rows) shown_bytes_ += (*catalog_)[row].png_bytes;
  // The pictures selected stay selected, and the tile at the top of the view stays there
  // unless the view is at its top, where new pictures come in.
  std::vector<int64_t> selected;
  // Ids are kept rather than indexes, because the reset in show_rows invalidates the indexes and a
  // picture may land on another row. They must be read before show_rows replaces the rows they are
  // looked up in.
  for (const QModelIndex& index : grid_->selectionModel()->selectedIndexes()) {
    selected.push_back(model_->row_at(index).id);
  }
  std::optional<int64_t> top;
  // At the very top nothing is remembered, so new pictures push the old ones down in plain sight.
  if (grid_->verticalScrollBar()->value() > 0) {
    const QModelIndex first = grid_->indexAt(QPoint(TILE_PADDING, TILE_PADDING));
    if (first.isValid()) top = model_->row_at(first).id;
  }
  model_->show_rows(catalog_, std::move(rows));
  // The reset has cleared the selection; pictures that the filter now leaves out are not selected
  // again.
  select_again(selected);
  // When the top picture is no longer shown, the view is not scrolled to any tile.
  if (const std::optional<int> row = top ? model_->row_of(*top) : std::nullopt) {
    grid_->scrollTo(model_->index(*row), QAbstractItemView::PositionAtTop);
  }
  lbl_empty_->setText(QString::fromUtf8(catalog_->empty() ? EMPTY_LIBRARY_TEXT : NO_MATCH_TEXT));
  lbl_empty_->setVisible(model_->rowCount({}) == 0);
  // Called outright, since the selection signal does not come when nothing was selected before or
  // after.
  update_count_line();
}

void CollectionWindow::select_again(const std::vector<int64_t>& ids) {
  std::vector<int> rows;
  for (const int64_t id : ids) {
    // A picture that is not shown has no row and is passed over.
    if (const std::optional<int> row = model_->row_of(id)) rows.push_back(*row);
  }
  // Sorted so that neighbouring rows stand next to each other and can be joined below.
  std::sort(rows.begin(), rows.end());
  QItemSelection selection;
  // Joins runs of rows into ranges: 3, 4, 5, 9 become 3 to 5 and 9. A selection of the whole grid
  // is then one range rather than one for each picture.
  for (size_t first = 0; first < rows.size();) {
    size_t last = first;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1) ++last;
    selection.select(model_->index(rows[first]), model_->index(rows[last]));
    first = last + 1;
  }
  // One call for all the ranges, so the count line is not redone for each of them.
  grid_->selectionModel()->select(selection, QItemSelectionModel::Select);
}

void CollectionWindow::update_count_line() {
  QString text =
      QStringLiteral("%1 张图片，%2").arg(model_->rowCount({})).arg(size_text(shown_bytes_));
  if (const int missing = model_->shown_with(TileFile::kMissing); missing > 0) {
    text += QStringLiteral("，%1 张文件已不在").arg(missing);
  }
  if (const int broken = model_->shown_with(TileFile::kBroken); broken > 0) {
    text += QStringLiteral("，%1 张文件已损坏").arg(broken);
  }
  int selected = 0;
  // Adds up the ranges' heights instead of listing an index for each tile, which stays cheap when
  // everything is selected.
  for (const QItemSelectionRange& range : grid_->selectionModel()->selection()) {
    selected += range.height();
  }
  if (selected > 0) text += QStringLiteral("，已选 %1 张").arg(selected);
  lbl_count_->setText(text);
  // An export needs a selection and no other export under way. show_exporting relies on this line
  // to set the button when an export begins or ends.
  btn_export_->setEnabled(selected > 0 && !export_cancel_);
}

void CollectionWindow::open_picture(const QModelIndex& index) {
  const QString file = index.data(kFileRole).toString();
  const QString elsewhere = index.data(kElsewhereRole).toString();
  // Comes before the test of the file: another computer's picture has an empty file name here and
  // would be reported as gone.
  if (!elsewhere.isEmpty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"),
                        QStringLiteral("这张图片%1，无法在本机打开。").arg(elsewhere));
    return;
  }
  // An empty reason means that the file was opened.
  const QString why = file.isEmpty() || !QFileInfo::exists(file) ? QStringLiteral("文件已不在。")
                                                                 : desktop_.open_externally(file);
  if (!why.isEmpty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"),
                        QStringLiteral("无法打开：%1\n%2").arg(file, why));
  }
}

QModelIndexList CollectionWindow::selected_tiles() const {
  QModelIndexList selected = grid_->selectionModel()->selectedIndexes();
  // The selection model promises no order. Sorted by row, the copied paths and prompts and the
  // exported pictures follow the grid.
  std::sort(selected.begin(), selected.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  return selected;
}

void CollectionWindow::show_context_menu(const QPoint& at) {
  const QModelIndex index = grid_->indexAt(at);
  if (!index.isValid()) return;
  // The menu acts on the selection the tile is part of, else on the tile alone.
  if (!grid_->selectionModel()->isSelected(index)) {
    grid_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
  }
  const QModelIndexList selected = selected_tiles();
  const QString file = index.data(kFileRole).toString();
  QStringList files;
  QStringList prompts;
  // Copied out now: the copy actions hold these lists, so they give what was selected when the
  // menu opened. Export and trash read the selection again when they are chosen.
  for (const QModelIndex& tile : selected) {
    if (const QString path = tile.data(kFileRole).toString(); !path.isEmpty()) files << path;
    prompts << tile.data(kPromptRole).toString();
  }
  auto* menu = new QMenu(this);
  // popup() returns while the menu is still open, so the menu lives on the heap and deletes itself
  // when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Opens the folder of the tile clicked, not those of the whole selection.
  QAction* open_folder = menu->addAction(QStringLiteral("打开所在文件夹"), this, [this, file] {
    const QString folder = QFileInfo(file).absolutePath();
    if (const QString why = desktop_.open_externally(folder); !why.isEmpty()) {
      desktop_.show_error(this, QStringLiteral("Marlowen"),
                          QStringLiteral("无法打开目录：%1\n%2").arg(folder, why));
    }
  });
  open_folder->setEnabled(!file.isEmpty());
  const QString count =
      selected.size() > 1 ? QStringLiteral("（%1 张）").arg(selected.size()) : QString();
  QAction* copy_paths = menu->addAction(QStringLiteral("复制路径") + count, this, [files] {
    QApplication::clipboard()->setText(files.join(u'\n'));
  });
  copy_paths->setEnabled(!files.isEmpty());
  menu->addAction(QStringLiteral("复制提示词") + count, this,
                  [prompts] { QApplication::clipboard()->setText(prompts.join(u'\n')); });
  menu->addSeparator();
  menu->addAction(QStringLiteral("导出…") + count, this, &CollectionWindow::start_export)
      ->setEnabled(!export_cancel_);
  menu->addAction(QStringLiteral("移到回收站") + count, this, &CollectionWindow::trash_selected)
      ->setEnabled(!files.isEmpty());
  // `at` is in the viewport's coordinates, as for indexAt above, and the menu needs a place on the
  // screen.
  menu->popup(grid_->viewport()->mapToGlobal(at));
}

void CollectionWindow::trash_selected() {
  std::vector<int64_t> trashed;
  QStringList failed;
  const QModelIndexList selected = selected_tiles();
  int present = 0;
  // Another computer's pictures and refused paths have an empty name and are not counted. If none
  // is left, the question is not asked.
  for (const QModelIndex& tile : selected) present += !tile.data(kFileRole).toString().isEmpty();
  if (present == 0 || !desktop_.confirm(this, QStringLiteral("把所选的 %1 张图片移到回收站？\n"
                                                             "可以在系统的回收站中恢复。")
                                                  .arg(present))) {
    return;
  }
  // Qt makes the trash's folders, but only in a data folder that exists.
  QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
  for (const QModelIndex& tile : selected) {
    const QString file = tile.data(kFileRole).toString();
    // A file that is already gone is passed over and not reported as a failure.
    if (file.isEmpty() || !QFileInfo::exists(file)) continue;
    // The desktop's own trash (the freedesktop.org one): the file can be restored from it.
    if (QFile::moveToTrash(file)) {
      // Only pictures really moved are marked; one that failed keeps its thumbnail and is named in
      // the message below.
      trashed.push_back(model_->row_at(tile).id);
    } else {
      failed << file;
    }
  }
  // The rows stay in the catalog, so the tiles keep their places and say that the file is gone.
  model_->mark_gone(trashed);
  if (!failed.isEmpty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"),
                        QStringLiteral("无法移到回收站：\n%1").arg(failed.join(u'\n')));
  }
}

void CollectionWindow::start_export() {
  const QModelIndexList selected = selected_tiles();
  // The menu and the button are both disabled during an export; this holds the rule for every
  // caller.
  if (selected.isEmpty() || export_cancel_) return;
  const QString dest = desktop_.ask_export_folder(this, QString());
  if (dest.isEmpty()) return;
  // Asked before anything is set up, so a refused folder leaves no state to undo.
  if (const std::string why = export_destination_problem(output_dir_, dest.toStdString());
      !why.empty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"), QString::fromStdString(why));
    return;
  }
  std::vector<CatalogRow> rows;
  int broken = 0;
  for (const QModelIndex& index : selected) {
    // Copies of the rows, because the job works on another thread while a refresh may replace the
    // catalog here.
    rows.push_back(model_->row_at(index));
    // Counts only files already found broken, which happens when their thumbnails are tried; tiles
    // that were never in view are not known yet.
    broken += index.data(kBrokenRole).toBool();
  }
  ExportOptions options;
  options.layout = static_cast<ExportLayout>(cmb_layout_->currentIndex());
  options.strip_provenance = chk_strip_provenance_->isChecked();
  options.with_computer = !library_url_.empty();
  // The question is asked only when a broken file is known. Otherwise the option is false without
  // asking.
  options.include_broken =
      broken > 0 &&
      desktop_.confirm(this, QStringLiteral("所选图片中有 %1 张文件已损坏。也照原样导出它们吗？\n"
                                            "选“否”则只导出完好的图片。")
                                 .arg(broken));
  // A new flag for each export, held by the window and the job together, so that it lives as long
  // as either needs it.
  export_cancel_ = std::make_shared<std::atomic<bool>>(false);
  // After the flag is set, as update_count_line disables the export button by it.
  show_exporting(true);
  export_progress_->setRange(0, static_cast<int>(rows.size()));
  export_progress_->setValue(0);
  library_.run(
      [this, rows = std::move(rows), options, dest, cancel = export_cancel_,
       post = library_.poster(),
       hook = export_step_hook_for_test_](PictureLibrary& library) -> CollectionLibrary::Then {
        // Runs on the library's thread: `this` is used only in what goes back to the
        // window's thread, which never runs once the window is gone.
        const std::vector<ExportPicture> pictures = export_pictures_of(library, rows);
        // Called on the library's thread, so the bar is moved through `post`. The references to
        // `post` and `hook` hold because the export ends before this job returns.
        const auto progress = [this, &post, &hook](size_t done, size_t) {
          post([this, done] { export_progress_->setValue(static_cast<int>(done)); });
          if (hook) hook(done);
        };
        // An ExportError becomes a result like any other. Other exceptions derived from
        // std::exception leave the job and come back through the failure function given to run;
        // both ways end in show_export_failure.
        try {
          ExportReport report =
              export_pictures(pictures, dest.toStdString(), options, progress, *cancel);
          return [this, report = std::move(report), dest] { show_export_report(report, dest); };
        } catch (const ExportError& e) {
          return [this, reason = QString::fromUtf8(e.what())] { show_export_failure(reason); };
        }
      },
      [this](const QString& reason) { show_export_failure(reason); });
}

void CollectionWindow::show_export_report(const ExportReport& report, const QString& dest) {
  QString text = QStringLiteral("已导出 %1 张到 %2")
                     .arg(report.written.size())
                     .arg(QDir::toNativeSeparators(dest));
  if (report.cancelled) text += QStringLiteral("（已取消）");
  QStringList left_out;
  // Pointers to the two lists, so that neither is copied; each kind with files left out gets its
  // own part of the sentence.
  for (const auto& [paths, what] :
       {std::pair{&report.missing, "文件已不在"}, std::pair{&report.broken, "文件已损坏"}}) {
    if (paths->empty()) continue;
    QStringList named;
    for (const std::string& path : *paths) named << QString::fromStdString(path);
    text += QStringLiteral("；%1 张%2，未导出：%3")
                .arg(named.size())
                .arg(QString::fromUtf8(what))
                .arg(named.mid(0, REPORT_MISSING_NAMED).join(QStringLiteral("、")));
    // With 5 files left out, three are named and the dots stand for two; the tooltip lists all 5.
    if (named.size() > REPORT_MISSING_NAMED) text += QStringLiteral("…");
    left_out << named;
  }
  lbl_export_report_->setText(text);
  // With nothing left out this is empty and clears the tooltip of an earlier export.
  lbl_export_report_->setToolTip(left_out.join(u'\n'));
  show_exporting(false);
  // Sent last, when the flag is reset and another export can start.
  emit export_ended();
}

void CollectionWindow::show_export_failure(const QString& reason) {
  lbl_export_report_->setText(QStringLiteral("导出失败：%1").arg(reason));
  lbl_export_report_->setToolTip({});
  show_exporting(false);
  emit export_ended();
}

void CollectionWindow::show_exporting(bool exporting) {
  // Before update_count_line, which enables the export button only when the flag is gone. On the
  // way in, start_export has already set it.
  if (!exporting) export_cancel_.reset();
  export_progress_->setVisible(exporting);
  btn_cancel_export_->setVisible(exporting);
  // Also brings the button back for the next export after a click has disabled it.
  btn_cancel_export_->setEnabled(exporting);
  update_count_line();
}

}  // namespace marlowen
