#include "panel/collection_model.h"

#include <QPainter>

#include "library/row_path.h"

namespace marlowen {

namespace {

constexpr const char* MISSING_TEXT = "文件已不在";

}  // namespace

QString picture_file(const std::filesystem::path& output_dir, const CatalogRow& row) {
  const std::filesystem::path folder = row.own ? output_dir : std::filesystem::path(row.folder);
  const std::optional<std::filesystem::path> file = file_in_folder(folder, row.path);
  return file ? QString::fromStdString(file->string()) : QString();
}

CollectionModel::CollectionModel(QObject* parent, std::filesystem::path output_dir)
    : QAbstractListModel(parent),
      output_dir_(std::move(output_dir)),
      loader_(this, [this](int64_t id, const QImage& thumbnail, bool missing) {
        take_thumbnail(id, thumbnail, missing);
      }) {}

void CollectionModel::show_rows(Catalog catalog, std::vector<size_t> shown) {
  beginResetModel();
  loader_.clear();
  asked_.clear();
  catalog_ = std::move(catalog);
  shown_ = std::move(shown);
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

int CollectionModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

QVariant CollectionModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount({})) return {};
  const CatalogRow& row = row_at(index);
  const bool missing = missing_.contains(row.id);
  switch (role) {
    case Qt::DecorationRole: {
      if (const QPixmap* shown = thumbnails_.object(row.id)) return *shown;
      if (!missing && asked_.insert(row.id).second) {
        loader_.request(row.id, picture_file(output_dir_, row));
      }
      return {};
    }
    case Qt::ToolTipRole: {
      QString text = QString::fromStdString(row.prompt);
      if (text.isEmpty()) text = QStringLiteral("（无提示词）");
      if (missing) text += u'\n' + QString::fromUtf8(MISSING_TEXT);
      return text;
    }
    case kFileRole:
      return picture_file(output_dir_, row);
    case kPromptRole:
      return QString::fromStdString(row.prompt);
    case kMissingRole:
      return missing;
    default:
      return {};
  }
}

void CollectionModel::take_thumbnail(int64_t id, const QImage& thumbnail, bool missing) {
  asked_.erase(id);
  if (missing) {
    missing_.insert(id);
  } else if (!thumbnail.isNull()) {
    auto* pixmap = new QPixmap(QPixmap::fromImage(thumbnail));
    pixmap->setDevicePixelRatio(THUMBNAIL_SCALE);
    thumbnails_.insert(id, pixmap);
  }
  if (const auto shown = row_of_id_.find(id); shown != row_of_id_.end()) {
    emit dataChanged(index(shown->second), index(shown->second),
                     {Qt::DecorationRole, kMissingRole});
  }
}

void CollectionTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  painter->save();
  const QRect tile = option.rect.adjusted(TILE_PADDING / 2, TILE_PADDING / 2, -TILE_PADDING / 2,
                                          -TILE_PADDING / 2);
  const QPixmap thumbnail = index.data(Qt::DecorationRole).value<QPixmap>();
  if (index.data(kMissingRole).toBool()) {
    painter->fillRect(tile, option.palette.alternateBase());
    painter->setPen(option.palette.color(QPalette::PlaceholderText));
    painter->drawText(tile, Qt::AlignCenter | Qt::TextWordWrap, QString::fromUtf8(MISSING_TEXT));
  } else if (!thumbnail.isNull()) {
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
    painter->drawRect(tile.adjusted(1, 1, -2, -2));
  }
  painter->restore();
}

QSize CollectionTileDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {TILE_WIDTH + TILE_PADDING, TILE_HEIGHT + TILE_PADDING};
}

}  // namespace marlowen
