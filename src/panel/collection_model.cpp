/*
 * Keeps the tiles as indices into a shared catalog and paints them, while their thumbnails arrive
 * later from the loader. show_rows sets the catalog and the list, load_thumbnails queues the files
 * of a range of tiles, and each result returns through take_thumbnail, which stores it and emits
 * dataChanged so that the view asks data() again. Thumbnails and file troubles are keyed by
 * picture id, not by tile, so they carry over when only the filter or the order changes. The
 * delegate knows nothing of this state and reads it through the item roles.
 */
#include "panel/collection_model.h"

#include <QPainter>
#include <algorithm>

#include "library/folder_files.h"

namespace marlowen {

namespace {

constexpr const char* MISSING_TEXT = "文件已不在";
constexpr const char* BROKEN_TEXT = "文件已损坏";

// What a tile says of its file instead of a thumbnail; empty when it has none to say.
QString trouble_text(const QModelIndex& index) {
  // Asked first, so that another computer's picture says where it is, whatever is recorded of its
  // file.
  if (QString elsewhere = index.data(kElsewhereRole).toString(); !elsewhere.isEmpty()) {
    return elsewhere;
  }
  if (index.data(kMissingRole).toBool()) return QString::fromUtf8(MISSING_TEXT);
  if (index.data(kBrokenRole).toBool()) return QString::fromUtf8(BROKEN_TEXT);
  return {};
}

// A thumbnail's cost in the memory cache, in kilobytes.
int kilobytes_of(const QPixmap& pixmap) {
  // For 180 × 320 pixels at 32 bits: 57,600 × 32 / 8 / 1024 = 225. At least 1, so that no pixmap
  // is free in the cache.
  return std::max(1, static_cast<int>(static_cast<int64_t>(pixmap.width()) * pixmap.height() *
                                      pixmap.depth() / 8 / 1024));
}

// "在 {host} 上": where another computer's picture is; empty for this computer's.
QString elsewhere_text(const CatalogRow& row) {
  if (row.own) return {};
  return QStringLiteral("在 %1 上").arg(QString::fromStdString(row.computer));
}

}  // namespace

QString picture_file(const std::filesystem::path& output_dir, const CatalogRow& row) {
  if (!row.own) return {};
  const std::optional<std::filesystem::path> file = file_inside(output_dir, row.path);
  return file ? QString::fromStdString(file->string()) : QString();
}

void sort_tiles(const std::vector<CatalogRow>& catalog, std::vector<size_t>& rows,
                TileOrder order) {
  const auto row = [&catalog](size_t at) -> const CatalogRow& { return catalog[at]; };
  switch (order) {
    case TileOrder::kNewestFirst:
      return;
    case TileOrder::kOldestFirst:
      // Oldest first only because the rows arrive newest first.
      std::reverse(rows.begin(), rows.end());
      return;
    case TileOrder::kByPrompt:
      // Stable, so that equal prompts keep the order they came in.
      std::stable_sort(rows.begin(), rows.end(),
                       [&](size_t a, size_t b) { return row(a).prompt < row(b).prompt; });
      return;
    case TileOrder::kLargestFirst:
      std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
        // Pixels, not shape: 100 × 200 and 200 × 100 tie at 20,000 and keep their order.
        return row(a).width * row(a).height > row(b).width * row(b).height;
      });
      return;
  }
}

CollectionModel::CollectionModel(QObject* parent, std::filesystem::path output_dir)
    : QAbstractListModel(parent),
      output_dir_(std::move(output_dir)),
      loader_(this, [this](int64_t id, const QImage& thumbnail, TileFile file) {
        // Called through this model's event queue, so the maps need no lock.
        take_thumbnail(id, thumbnail, file);
      }) {}

void CollectionModel::show_rows(Catalog catalog, std::vector<size_t> shown) {
  beginResetModel();
  loader_.clear();
  asked_.clear();
  // Pointers are compared, not rows: a new filter passes the same catalog and keeps the
  // thumbnails, a new reading is another object even when its rows are equal.
  if (catalog != catalog_) {
    // A catalog read anew: each file is looked at again.
    troubled_.clear();
    thumbnails_.clear();
  }
  catalog_ = std::move(catalog);
  shown_ = std::move(shown);
  // Built after catalog_ and shown_ are replaced, since it reads both.
  row_of_id_.clear();
  row_of_id_.reserve(shown_.size());
  for (size_t at = 0; at < shown_.size(); ++at) {
    row_of_id_.emplace((*catalog_)[shown_[at]].id, static_cast<int>(at));
  }
  endResetModel();
}

const CatalogRow& CollectionModel::row_at(const QModelIndex& index) const {
  return (*catalog_)[shown_[static_cast<size_t>(index.row())]];
}

void CollectionModel::load_thumbnails(int first, int last) {
  loader_.clear();
  asked_.clear();  // a thumbnail under way when asked again is made twice, no more
  first = std::max(first, 0);
  // With 50 tiles, 40 to 87 becomes 40 to 49; with none, last is -1 and the loop does not run.
  last = std::min(last, rowCount({}) - 1);
  for (int tile = first; tile <= last; ++tile) {
    const CatalogRow& row = (*catalog_)[shown_[static_cast<size_t>(tile)]];
    // Another computer's picture is never read here (picture_file).
    if (!row.own || troubled_.contains(row.id) || thumbnails_.contains(row.id)) continue;
    asked_.insert(row.id);
    ++thumbnails_asked_;
    // A refused path gives an empty name, which the loader delivers as missing, so it is not asked
    // for again.
    loader_.request(row.id, picture_file(output_dir_, row));
  }
}

std::optional<int> CollectionModel::row_of(int64_t id) const {
  const auto shown = row_of_id_.find(id);
  if (shown == row_of_id_.end()) return std::nullopt;
  return shown->second;
}

int CollectionModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant CollectionModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount({})) return {};
  const CatalogRow& row = row_at(index);
  const auto trouble = troubled_.find(row.id);
  // kShown here means only that no trouble is known: the file may not have been tried yet.
  const TileFile file = trouble == troubled_.end() ? TileFile::kShown : trouble->second;
  switch (role) {
    case Qt::DecorationRole: {
      // Returned as a copy, since the cache may delete its pixmap at a later insert.
      if (const QPixmap* shown = thumbnails_.object(row.id)) return *shown;
      return {};
    }
    case Qt::ToolTipRole: {
      QString text = QString::fromStdString(row.prompt);
      if (text.isEmpty()) text = QStringLiteral("（无提示词）");
      if (file != TileFile::kShown) {
        text += u'\n' + QString::fromUtf8(file == TileFile::kMissing ? MISSING_TEXT : BROKEN_TEXT);
      }
      if (!row.own) text += u'\n' + elsewhere_text(row);
      return text;
    }
    case kElsewhereRole:
      return elsewhere_text(row);
    case kFileRole:
      return picture_file(output_dir_, row);
    case kPromptRole:
      return QString::fromStdString(row.prompt);
    case kMissingRole:
      return file == TileFile::kMissing;
    case kBrokenRole:
      return file == TileFile::kBroken;
    default:
      return {};
  }
}

int CollectionModel::shown_with(TileFile file) const {
  int count = 0;
  // troubled_ also holds pictures that the present filter hides; those are not counted.
  for (const auto& [id, found] : troubled_) count += found == file && row_of_id_.contains(id);
  return count;
}

void CollectionModel::mark_gone(const std::vector<int64_t>& ids) {
  // Takes the same way as a loader's result, so the repaint and the signal follow.
  for (const int64_t id : ids) take_thumbnail(id, {}, TileFile::kMissing);
}

void CollectionModel::take_thumbnail(int64_t id, const QImage& thumbnail, TileFile file) {
  asked_.erase(id);
  if (file != TileFile::kShown) {
    troubled_[id] = file;
    thumbnails_.remove(id);
  } else {
    // The cache owns the pixmap from the insert on and may delete it there, so it is not touched
    // afterwards.
    auto* pixmap = new QPixmap(QPixmap::fromImage(thumbnail));
    pixmap->setDevicePixelRatio(THUMBNAIL_SCALE);
    thumbnails_.insert(id, pixmap, kilobytes_of(*pixmap));
  }
  // The filter may have changed since the request: the result is kept, but there is no tile to
  // repaint.
  if (const auto shown = row_of_id_.find(id); shown != row_of_id_.end()) {
    emit dataChanged(index(shown->second), index(shown->second),
                     {Qt::DecorationRole, kMissingRole, kBrokenRole});
    if (file != TileFile::kShown) emit file_trouble_found();
  }
}

void CollectionTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  painter->save();
  // Half the padding on each side: a cell of 98 × 168 leaves a tile of 90 × 160.
  const QRect tile = option.rect.adjusted(TILE_PADDING / 2, TILE_PADDING / 2, -TILE_PADDING / 2,
                                          -TILE_PADDING / 2);
  const QPixmap thumbnail = index.data(Qt::DecorationRole).value<QPixmap>();
  if (const QString trouble = trouble_text(index); !trouble.isEmpty()) {
    painter->fillRect(tile, option.palette.alternateBase());
    painter->setPen(option.palette.color(QPalette::PlaceholderText));
    painter->drawText(tile, Qt::AlignCenter | Qt::TextWordWrap, trouble);
  } else if (!thumbnail.isNull()) {
    // Logical pixels: a square thumbnail of 180 × 180 counts as 90 × 90 and is drawn 35 below the
    // tile's top.
    const QSize shown =
        (thumbnail.deviceIndependentSize().toSize()).scaled(tile.size(), Qt::KeepAspectRatio);
    const QRect where(tile.x() + (tile.width() - shown.width()) / 2,
                      tile.y() + (tile.height() - shown.height()) / 2, shown.width(),
                      shown.height());
    painter->drawPixmap(where, thumbnail);
  } else {
    painter->fillRect(tile, option.palette.alternateBase());
  }
  if (option.state & QStyle::State_Selected) {
    painter->setPen(QPen(option.palette.highlight(), 3));
    // Drawn inwards so that the pen, 3 wide, stays within the tile.
    painter->drawRect(tile.adjusted(1, 1, -2, -2));
  }
  painter->restore();
}

QSize CollectionTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // Must equal the grid size that the window sets.
  return {TILE_WIDTH + TILE_PADDING, TILE_HEIGHT + TILE_PADDING};
}

}  // namespace marlowen
