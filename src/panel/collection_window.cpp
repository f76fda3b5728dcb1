#include "panel/collection_window.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <algorithm>
#include <set>

#include "panel/library_summary.h"
#include "panel/widgets.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

constexpr int WINDOW_WIDTH = 1100;
constexpr int WINDOW_HEIGHT = 800;
// The earliest day the date fields offer; it stands for "no bound" (shown as 不限).
const QDate NO_DAY(2000, 1, 1);
// The largest shorter side the size field offers, in pixels, and its step.
constexpr int MAX_MIN_SIDE = 10000;
constexpr int MIN_SIDE_STEP = 100;
// Missing pictures the report line names; the rest are in its tooltip.
constexpr int REPORT_MISSING_NAMED = 3;
constexpr const char* DAY_FORMAT = "yyyy-MM-dd";

// The shapes as the shape field offers them, in PictureShape's order.
const char* const SHAPE_LABELS[] = {"全部", "9:16", "4:3", "其他"};
// The layouts as the layout field offers them, in ExportLayout's order.
const char* const LAYOUT_LABELS[] = {"只有图片", "图片 + 同名 .txt 提示词",
                                     "图片 + metadata.jsonl"};

QDateEdit* new_date_field(QWidget* parent, const char* name) {
  auto* field = named(new QDateEdit(parent), name);
  field->setCalendarPopup(true);
  field->setDisplayFormat(QString::fromLatin1(DAY_FORMAT));
  field->setMinimumDate(NO_DAY);
  field->setSpecialValueText(QStringLiteral("不限"));
  field->setDate(NO_DAY);
  return field;
}

std::string day_of(const QDateEdit* field) {
  return field->date() == NO_DAY
             ? std::string()
             : field->date().toString(QString::fromLatin1(DAY_FORMAT)).toStdString();
}

template <size_t N>
QComboBox* new_choice(QWidget* parent, const char* name, const char* const (&labels)[N]) {
  auto* box = named(new QComboBox(parent), name);
  for (const char* label : labels) box->addItem(QString::fromUtf8(label));
  return box;
}

}  // namespace

CollectionWindow::CollectionWindow(QWidget* parent, fs::path output_dir, std::string library_url,
                                   Desktop& desktop)
    : QWidget(parent, Qt::Window),
      output_dir_(std::move(output_dir)),
      library_url_(std::move(library_url)),
      desktop_(desktop),
      library_(this, output_dir_, library_url_) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(
      QStringLiteral("图库 - %1")
          .arg(QString::fromStdString(library_url_.empty() ? fs::absolute(output_dir_).string()
                                                           : library_url_)));
  auto* column = new QVBoxLayout(this);
  column->addLayout(build_filters_row());
  lbl_count_ = named(new QLabel(QStringLiteral("正在读取图库…"), this), "lbl_count");
  column->addWidget(lbl_count_);
  model_ = new CollectionModel(this, fs::absolute(output_dir_));
  grid_ = named(new QListView(this), "collection_grid");
  grid_->setViewMode(QListView::ListMode);
  grid_->setFlow(QListView::LeftToRight);
  grid_->setWrapping(true);
  grid_->setResizeMode(QListView::Adjust);
  grid_->setMovement(QListView::Static);
  grid_->setUniformItemSizes(true);
  grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid_->setItemDelegate(new CollectionTileDelegate(grid_));
  grid_->setGridSize(QSize(TILE_WIDTH + TILE_PADDING, TILE_HEIGHT + TILE_PADDING));
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  grid_->setModel(model_);
  column->addWidget(grid_, 1);
  column->addLayout(build_export_row());
  lbl_export_report_ = named(new QLabel(this), "lbl_export_report");
  lbl_export_report_->setWordWrap(true);
  column->addWidget(lbl_export_report_);
  connect(grid_, &QListView::doubleClicked, this, &CollectionWindow::open_picture);
  connect(grid_, &QWidget::customContextMenuRequested, this, &CollectionWindow::show_context_menu);
  connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &CollectionWindow::update_count_line);
  resize(WINDOW_WIDTH, WINDOW_HEIGHT);
  show_exporting(false);
  read_catalog();
}

CollectionWindow::~CollectionWindow() {
  if (export_cancel_) export_cancel_->store(true);
}

bool CollectionWindow::shows(const fs::path& output_dir, const std::string& library_url) const {
  return output_dir == output_dir_ && library_url == library_url_;
}

void CollectionWindow::closeEvent(QCloseEvent* event) {
  if (export_cancel_) export_cancel_->store(true);
  QWidget::closeEvent(event);
}

QLayout* CollectionWindow::build_filters_row() {
  QHBoxLayout* row = new_row();
  place(row, new QLabel(QStringLiteral("提示词："), this));
  txt_search_ = place(row, named(new QLineEdit(this), "txt_search"));
  txt_search_->setPlaceholderText(QStringLiteral("输入两个字以上查找"));
  txt_search_->setClearButtonEnabled(true);
  row->setStretchFactor(txt_search_, 1);
  place(row, new QLabel(QStringLiteral("日期："), this), 10);
  date_since_ = place(row, new_date_field(this, "date_since"));
  place(row, new QLabel(QStringLiteral("至"), this));
  date_until_ = place(row, new_date_field(this, "date_until"));
  place(row, new QLabel(QStringLiteral("形状："), this), 10);
  cmb_shape_ = place(row, new_choice(this, "cmb_shape", SHAPE_LABELS));
  place(row, new QLabel(QStringLiteral("最小边长："), this), 10);
  spin_min_side_ = place(row, named(new QSpinBox(this), "spin_min_side"));
  spin_min_side_->setRange(0, MAX_MIN_SIDE);
  spin_min_side_->setSingleStep(MIN_SIDE_STEP);
  spin_min_side_->setSpecialValueText(QStringLiteral("不限"));
  spin_min_side_->setSuffix(QStringLiteral(" px"));
  cmb_computer_ = named(new QComboBox(this), "cmb_computer");
  cmb_computer_->addItem(QStringLiteral("全部电脑"));
  if (!library_url_.empty()) {
    place(row, new QLabel(QStringLiteral("电脑："), this), 10);
    place(row, cmb_computer_);
  } else {
    cmb_computer_->hide();
  }
  search_delay_.setSingleShot(true);
  search_delay_.setInterval(SEARCH_DELAY);
  connect(&search_delay_, &QTimer::timeout, this, &CollectionWindow::apply_filters);
  connect(txt_search_, &QLineEdit::textChanged, this, [this] { search_delay_.start(); });
  connect(txt_search_, &QLineEdit::returnPressed, this, &CollectionWindow::apply_filters);
  for (QDateEdit* field : {date_since_, date_until_}) {
    connect(field, &QDateEdit::dateChanged, this, &CollectionWindow::apply_filters);
  }
  for (QComboBox* box : {cmb_shape_, cmb_computer_}) {
    connect(box, &QComboBox::currentIndexChanged, this, &CollectionWindow::apply_filters);
  }
  connect(spin_min_side_, &QSpinBox::valueChanged, this, &CollectionWindow::apply_filters);
  return row;
}

QLayout* CollectionWindow::build_export_row() {
  QHBoxLayout* row = new_row();
  btn_select_all_ =
      place(row, named(new QPushButton(QStringLiteral("全选"), this), "btn_select_all"));
  connect(btn_select_all_, &QPushButton::clicked, grid_, &QListView::selectAll);
  row->addStretch(1);
  place(row, new QLabel(QStringLiteral("导出方式："), this));
  cmb_layout_ = place(row, new_choice(this, "cmb_layout", LAYOUT_LABELS));
  chk_strip_provenance_ = place(
      row, named(new QCheckBox(QStringLiteral("去除来源信息"), this), "chk_strip_provenance"), 10);
  chk_strip_provenance_->setToolTip(
      QStringLiteral("复制的图片不带提示词、来源地址和时间等信息，适合公开分享"));
  btn_export_ = place(row, named(new QPushButton(QStringLiteral("导出…"), this), "btn_export"), 10);
  export_progress_ = place(row, named(new QProgressBar(this), "export_progress"), 10);
  btn_cancel_export_ =
      place(row, named(new QPushButton(QStringLiteral("取消"), this), "btn_cancel_export"));
  connect(btn_export_, &QPushButton::clicked, this, &CollectionWindow::start_export);
  connect(btn_cancel_export_, &QPushButton::clicked, this, [this] {
    if (export_cancel_) export_cancel_->store(true);
    btn_cancel_export_->setEnabled(false);
  });
  return row;
}

void CollectionWindow::read_catalog() {
  ++pending_searches_;
  library_.run(
      [this](PictureLibrary& library) -> CollectionLibrary::Then {
        auto catalog = std::make_shared<const std::vector<CatalogRow>>(library.catalog());
        return [this, catalog] {
          --pending_searches_;
          catalog_ = catalog;
          std::set<std::string> computers;
          for (const CatalogRow& row : *catalog_) computers.insert(row.computer);
          for (const std::string& computer : computers) {
            if (!computer.empty()) cmb_computer_->addItem(QString::fromStdString(computer));
          }
          apply_filters();
        };
      },
      [this](const QString& reason) {
        --pending_searches_;
        lbl_count_->setText(QStringLiteral("无法读取图库：%1").arg(reason));
      });
}

PictureFilter CollectionWindow::filter_from_fields() const {
  PictureFilter filter;
  filter.prompt = txt_search_->text().trimmed().toStdString();
  filter.since = day_of(date_since_);
  filter.until = day_of(date_until_);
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
  const uint64_t search = ++searches_;
  if (filter.prompt.empty()) {
    show_matches({}, filter);
    return;
  }
  ++pending_searches_;
  library_.run(
      [this, filter, search](PictureLibrary& library) -> CollectionLibrary::Then {
        auto ids = library.prompt_matches(filter.prompt);
        return [this, filter, search, ids = std::move(ids)] {
          --pending_searches_;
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
  shown_bytes_ = 0;
  for (const size_t row : rows) shown_bytes_ += (*catalog_)[row].png_bytes;
  model_->show_rows(catalog_, std::move(rows));
  update_count_line();
}

void CollectionWindow::update_count_line() {
  QString text =
      QStringLiteral("%1 张图片，%2").arg(model_->rowCount({})).arg(size_text(shown_bytes_));
  int selected = 0;
  for (const QItemSelectionRange& range : grid_->selectionModel()->selection()) {
    selected += range.height();
  }
  if (selected > 0) text += QStringLiteral("，已选 %1 张").arg(selected);
  lbl_count_->setText(text);
  btn_export_->setEnabled(selected > 0 && !export_cancel_);
}

void CollectionWindow::open_picture(const QModelIndex& index) {
  const QString file = index.data(kFileRole).toString();
  const QString why = file.isEmpty() || !QFileInfo::exists(file) ? QStringLiteral("文件已不在。")
                                                                 : desktop_.open_externally(file);
  if (!why.isEmpty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"),
                        QStringLiteral("无法打开：%1\n%2").arg(file, why));
  }
}

void CollectionWindow::show_context_menu(const QPoint& at) {
  const QModelIndex index = grid_->indexAt(at);
  if (!index.isValid()) return;
  const QString file = index.data(kFileRole).toString();
  const QString prompt = index.data(kPromptRole).toString();
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* open_folder = menu->addAction(QStringLiteral("打开所在文件夹"), this, [this, file] {
    const QString folder = QFileInfo(file).absolutePath();
    if (const QString why = desktop_.open_externally(folder); !why.isEmpty()) {
      desktop_.show_error(this, QStringLiteral("Marlowen"),
                          QStringLiteral("无法打开目录：%1\n%2").arg(folder, why));
    }
  });
  QAction* copy_path = menu->addAction(QStringLiteral("复制路径"), this,
                                       [file] { QApplication::clipboard()->setText(file); });
  for (QAction* action : {open_folder, copy_path}) action->setEnabled(!file.isEmpty());
  menu->addAction(QStringLiteral("复制提示词"), this,
                  [prompt] { QApplication::clipboard()->setText(prompt); });
  menu->popup(grid_->viewport()->mapToGlobal(at));
}

void CollectionWindow::start_export() {
  QModelIndexList selected = grid_->selectionModel()->selectedIndexes();
  if (selected.isEmpty() || export_cancel_) return;
  const QString dest = desktop_.ask_export_folder(this, QString());
  if (dest.isEmpty()) return;
  if (const std::string why = export_destination_problem(output_dir_, dest.toStdString());
      !why.empty()) {
    desktop_.show_error(this, QStringLiteral("Marlowen"), QString::fromStdString(why));
    return;
  }
  std::sort(selected.begin(), selected.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::vector<CatalogRow> rows;
  for (const QModelIndex& index : selected) rows.push_back(model_->row_at(index));
  ExportOptions options;
  options.layout = static_cast<ExportLayout>(cmb_layout_->currentIndex());
  options.strip_provenance = chk_strip_provenance_->isChecked();
  options.with_computer = !library_url_.empty();
  export_cancel_ = std::make_shared<std::atomic<bool>>(false);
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
        const auto progress = [this, &post, &hook](size_t done, size_t) {
          post([this, done] { export_progress_->setValue(static_cast<int>(done)); });
          if (hook) hook(done);
        };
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
  QStringList missing;
  for (const std::string& path : report.missing) missing << QString::fromStdString(path);
  if (!missing.isEmpty()) {
    text += QStringLiteral("；%1 张文件已不在，未导出：%2")
                .arg(missing.size())
                .arg(missing.mid(0, REPORT_MISSING_NAMED).join(QStringLiteral("、")));
    if (missing.size() > REPORT_MISSING_NAMED) text += QStringLiteral("…");
  }
  lbl_export_report_->setText(text);
  lbl_export_report_->setToolTip(missing.join(u'\n'));
  show_exporting(false);
  emit export_ended();
}

void CollectionWindow::show_export_failure(const QString& reason) {
  lbl_export_report_->setText(QStringLiteral("导出失败：%1").arg(reason));
  lbl_export_report_->setToolTip({});
  show_exporting(false);
  emit export_ended();
}

void CollectionWindow::show_exporting(bool exporting) {
  if (!exporting) export_cancel_.reset();
  export_progress_->setVisible(exporting);
  btn_cancel_export_->setVisible(exporting);
  btn_cancel_export_->setEnabled(exporting);
  update_count_line();
}

}  // namespace marlowen
