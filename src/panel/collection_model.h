// The collection window's grid: a list model over the pictures that match the filters,
// which asks for a thumbnail only when the view paints its tile, and the delegate that
// paints the tiles.
#pragma once

#include <QAbstractListModel>
#include <QCache>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "library/library_types.h"
#include "panel/collection_thumbnails.h"

namespace marlowen {

// The library's catalog as the window holds it: shared by the model and the export.
using Catalog = std::shared_ptr<const std::vector<CatalogRow>>;

// Item data beyond Qt's roles.
enum CollectionRole {
  kFileRole = Qt::UserRole,  // QString: the picture's file, absolute; empty when refused
  kPromptRole,               // QString: the prompt
  kMissingRole,              // bool: the file is known to be gone
  kBrokenRole,               // bool: the file is there but holds no picture that can be read
  kElsewhereRole,            // QString: "在 {host} 上" for another computer's picture
};

// The file of `row` of a library over `output_dir`; empty when the row's path leads out of
// the folder, or when the row is another computer's of a shared library: a path built
// from it names that computer's file, never one of this computer. Never fails.
QString picture_file(const std::filesystem::path& output_dir, const CatalogRow& row);

// The orders the grid can show its tiles in, as the sort field offers them.
enum class TileOrder { kNewestFirst, kOldestFirst, kByPrompt, kLargestFirst };

// Puts `rows` (indices into `catalog`, newest first, as the catalog lists them) in
// `order`: by prompt (the same prompts together, in code point order) or by pixels; ties
// keep the newest first. Never fails.
void sort_tiles(const std::vector<CatalogRow>& catalog, std::vector<size_t>& rows, TileOrder order);

// The pictures shown, in the order given. GUI thread only; owned by its Qt parent.
// The QListView over it (uniform item sizes) asks for the data of the visible tiles
// alone, so only they are made: 100,000 rows cost an index each. Thumbnails are made for
// the tiles the view asks for by load_thumbnails, in its order.
class CollectionModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  CollectionModel(QObject* parent, std::filesystem::path output_dir);

  // Shows the rows `shown` (indices into `catalog`, in their order). Thumbnails asked for and
  // not yet begun are dropped.
  void show_rows(Catalog catalog, std::vector<size_t> shown);
  // The catalog row of `index`. Must be a valid index.
  const CatalogRow& row_at(const QModelIndex& index) const;
  // Asks for the thumbnails of the tiles `first` to `last` that have none, in that order
  // (the tiles in view, the newest first), and drops every request not yet begun: those
  // of tiles scrolled away. The rows are clamped to the tiles shown.
  void load_thumbnails(int first, int last);
  // Marks the files of the pictures `ids` gone (moved to the trash) and repaints them.
  void mark_gone(const std::vector<int64_t>& ids);
  // The tile of the picture `id`; nothing when it is not shown.
  std::optional<int> row_of(int64_t id) const;
  // The index into the catalog of the tile `row`.
  size_t catalog_index(int row) const { return shown_[static_cast<size_t>(row)]; }
  // How many of the pictures shown have been found to have their file in the state
  // `file` (kMissing or kBroken) since the catalog was read.
  int shown_with(TileFile file) const;
  // For tests: how many thumbnails the model has asked its loader for.
  size_t test_thumbnails_asked() const { return thumbnails_asked_; }

  int rowCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 signals:
  // A picture shown was found missing or broken.
  void file_trouble_found();

 private:
  // Keeps the thumbnail made for `id`, or what became of its file, and repaints its tile.
  void take_thumbnail(int64_t id, const QImage& thumbnail, TileFile file);

  std::filesystem::path output_dir_;
  Catalog catalog_;
  std::vector<size_t> shown_;
  std::unordered_map<int64_t, int> row_of_id_;  // the tile of each picture shown
  // Thumbnails in memory, each costing its kilobytes: the tiles of many screens.
  mutable QCache<int64_t, QPixmap> thumbnails_{THUMBNAIL_MEMORY_KB};
  std::set<int64_t> asked_;  // thumbnails asked for and not yet delivered
  size_t thumbnails_asked_ = 0;
  // The pictures whose file was found gone or broken since the catalog was read: each is
  // tried once per reading.
  std::unordered_map<int64_t, TileFile> troubled_;
  ThumbnailLoader loader_;
};

// Paints a tile: the thumbnail centred, a frame when selected, "文件已不在" for a picture
// whose file is gone, "文件已损坏" for one whose file cannot be read and "在 {host} 上" for
// another computer's.
class CollectionTileDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The tile's size with its room around, in logical pixels.
inline constexpr int TILE_PADDING = 8;

}  // namespace marlowen
