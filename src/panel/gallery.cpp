/*
 * Keeps a capped list of pictures, identified by file path, with the newest at row 0. New and
 * older pictures both go through describe, which sets the tooltip and queues a thumbnail job on
 * the pool. The job reads the file off the GUI thread and posts the image back, where
 * show_thumbnail looks the path up again, because the item may have gone in the meantime. A timer
 * removes items whose file no longer exists.
 */
#include "panel/gallery.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>

namespace marlowen {

namespace {

// Item data: the picture's path, its prompt, and whether it is marked as just upgraded.
constexpr int PATH_ROLE = Qt::UserRole;
constexpr int PROMPT_ROLE = Qt::UserRole + 1;
constexpr int UPGRADE_MARK_ROLE = Qt::UserRole + 2;
// Thumbnails made at once: the GUI thread stays free, and one core is left for the run.
constexpr int THUMBNAIL_THREADS = 1;
// Room around each thumbnail in the grid, in pixels.
constexpr int GRID_PADDING = 8;

// The size is rounded up to whole KB, so 2049 bytes show as 3 KB and a file of one byte as 1 KB.
QString tooltip_text(const QString& path, qint64 file_bytes, int64_t width, int64_t height,
                     const QString& prompt) {
  QString text = QStringLiteral("文件：%1\n尺寸：%2×%3，%4 KB")
                     .arg(QFileInfo(path).fileName())
                     .arg(width)
                     .arg(height)
                     .arg((file_bytes + 1023) / 1024);
  if (!prompt.isEmpty()) text += QStringLiteral("\n提示词：%1").arg(prompt);
  return text;
}

}  // namespace

QImage load_thumbnail(const QString& path) {
  QImageReader reader(path);
  const QSize full = reader.size();
  if (full.isValid()) {
    // Set before reading so that the reader delivers the small image itself. The shape is kept:
    // 1080x1920 becomes 90x160 and 1000x1000 becomes 90x90.
    reader.setScaledSize(full.scaled(THUMB_WIDTH, THUMB_HEIGHT, Qt::KeepAspectRatio));
  }
  return reader.read();
}

Gallery::Gallery(QWidget* parent) : QListWidget(parent) {
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setUniformItemSizes(true);
  setIconSize(QSize(THUMB_WIDTH, THUMB_HEIGHT));
  setGridSize(QSize(THUMB_WIDTH + GRID_PADDING, THUMB_HEIGHT + GRID_PADDING));
  // With a single thread the jobs run in the order queued, so the thumbnail asked for by an
  // upgrade arrives after an earlier one for the same path.
  pool_.setMaxThreadCount(THUMBNAIL_THREADS);
  auto* gone_check = new QTimer(this);
  gone_check->setInterval(GONE_FILES_CHECK_PERIOD);
  connect(gone_check, &QTimer::timeout, this, &Gallery::drop_gone);
  gone_check->start();
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { emit open_requested(item->data(PATH_ROLE).toString()); });
}

Gallery::~Gallery() {
  // Jobs hold a pointer to this gallery. Those not begun are discarded, and the running one must
  // end before the object goes away.
  pool_.clear();
  pool_.waitForDone();
}

QListWidgetItem* Gallery::item_for(const QString& path) const {
  for (int row = 0; row < count(); ++row) {
    if (item(row)->data(PATH_ROLE).toString() == path) return item(row);
  }
  return nullptr;
}

void Gallery::show_picture(const GalleryPicture& picture) {
  QListWidgetItem* shown = item_for(picture.path);
  if (shown == nullptr) {
    shown = new_item(picture, 0);
    // Trims from the far end, so the item just put at row 0 survives and can still be described
    // below.
    drop_oldest();
  }
  describe(shown, picture);
  if (picture.upgraded) {
    set_upgrade_mark(shown, true);
    // The timer remembers the path and not the item, which may have been deleted before the time
    // is up.
    QTimer::singleShot(UPGRADE_MARK_TIME, this, [this, path = picture.path] {
      if (QListWidgetItem* still = item_for(path)) set_upgrade_mark(still, false);
    });
  }
}

void Gallery::show_older_pictures(const std::vector<GalleryPicture>& newest_first) {
  for (const GalleryPicture& picture : newest_first) {
    // A full gallery ends the loop instead of dropping anything: the pictures still to come are
    // older than those shown.
    if (count() >= GALLERY_MAX_PICTURES) return;
    if (item_for(picture.path) == nullptr) describe(new_item(picture, count()), picture);
  }
}

void Gallery::clear_pictures() {
  // A job already running is not stopped; its image finds no item for the path and is ignored.
  pool_.clear();
  clear();
}

void Gallery::drop_gone() {
  // Runs from the last row up, since taking a row shifts the ones after it. takeItem gives up
  // ownership, hence the delete.
  for (int row = count() - 1; row >= 0; --row) {
    if (!QFileInfo::exists(item(row)->data(PATH_ROLE).toString())) delete takeItem(row);
  }
}

QListWidgetItem* Gallery::new_item(const GalleryPicture& picture, int row) {
  auto* item = new QListWidgetItem;
  item->setData(PATH_ROLE, picture.path);
  item->setData(PROMPT_ROLE, picture.prompt);
  item->setSizeHint(gridSize());
  insertItem(row, item);
  return item;
}

void Gallery::describe(QListWidgetItem* item, const GalleryPicture& picture) {
  // The prompt comes from the item and not from the picture, so an upgrade keeps the prompt stored
  // when the item was made.
  item->setToolTip(tooltip_text(picture.path, QFileInfo(picture.path).size(), picture.width,
                                picture.height, item->data(PROMPT_ROLE).toString()));
  make_thumbnail(picture.path);
}

void Gallery::make_thumbnail(const QString& path) {
  pool_.start([this, path] {
    const QImage thumbnail = load_thumbnail(path);
    // Posted to the GUI thread, where list items and QPixmap may be used; the job itself handles
    // only a QImage.
    QMetaObject::invokeMethod(
        this, [this, path, thumbnail] { show_thumbnail(path, thumbnail); }, Qt::QueuedConnection);
  });
}

void Gallery::show_thumbnail(const QString& path, const QImage& thumbnail) {
  QListWidgetItem* shown = item_for(path);
  if (shown == nullptr || thumbnail.isNull()) return;  // dropped meanwhile, or unreadable
  shown->setIcon(QIcon(QPixmap::fromImage(thumbnail)));
}

void Gallery::set_upgrade_mark(QListWidgetItem* item, bool marked) {
  item->setData(UPGRADE_MARK_ROLE, marked);
  item->setBackground(marked ? palette().highlight() : QBrush());
}

void Gallery::drop_oldest() {
  while (count() > GALLERY_MAX_PICTURES) {
    delete takeItem(count() - 1);
  }
}

QMenu* Gallery::context_menu(QListWidgetItem* item) {
  auto* menu = new QMenu(this);
  const QString path = item->data(PATH_ROLE).toString();
  menu->addAction(QStringLiteral("打开所在文件夹"), this,
                  [this, path] { emit open_folder_requested(QFileInfo(path).absolutePath()); });
  menu->addAction(QStringLiteral("复制路径"), this,
                  [path] { QApplication::clipboard()->setText(path); });
  return menu;
}

void Gallery::contextMenuEvent(QContextMenuEvent* event) {
  QListWidgetItem* under = itemAt(event->pos());
  if (under == nullptr) return;
  QMenu* menu = context_menu(under);
  // popup returns at once, so the menu has to outlive this call and deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

void Gallery::wait_for_thumbnails() {
  // The order matters: a finished job has already posted its image, and sending the posted events
  // then delivers it without an event loop.
  pool_.waitForDone();
  QCoreApplication::sendPostedEvents(this);
}

}  // namespace marlowen
