// The gallery beside the window's fields: the latest saved pictures as thumbnails,
// newest first.
#pragma once

#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QString>
#include <QThreadPool>
#include <chrono>
#include <cstdint>
#include <vector>

namespace marlowen {

// Thumbnails of 9:16 pictures, in pixels; other shapes fit inside.
inline constexpr int THUMB_WIDTH = 90;
inline constexpr int THUMB_HEIGHT = 160;
// Pictures the gallery holds, the oldest dropped first: a day of saves at a glance for
// a few megabytes of thumbnails.
inline constexpr int GALLERY_MAX_PICTURES = 300;
// How long an upgraded picture stays marked.
inline constexpr std::chrono::milliseconds UPGRADE_MARK_TIME{3000};
// How often the gallery looks for pictures whose file is gone (moved or deleted by the
// person): a few hundred file lookups, soon enough to look live.
inline constexpr std::chrono::milliseconds GONE_FILES_CHECK_PERIOD{5000};

// What the gallery shows of one saved file.
struct GalleryPicture {
  QString path;
  bool upgraded = false;  // a larger copy written over the file of an earlier picture
  int64_t width = 0;
  int64_t height = 0;
  QString prompt;
};

// A list of thumbnails, of the pictures whose file is there. GUI thread only; the thumbnails are
// made on a thread pool of its own from the saved files, and the gallery waits for the thumbnails
// under way when it is destroyed. Owned by its Qt parent.
class Gallery : public QListWidget {
  Q_OBJECT

 public:
  explicit Gallery(QWidget* parent);
  ~Gallery() override;

  // Shows a new picture first, or, for an upgrade of a picture shown already, replaces its
  // thumbnail in place and marks it for UPGRADE_MARK_TIME. Returns at once.
  void show_picture(const GalleryPicture& picture);
  // Shows `newest_first` after the pictures shown already, as older ones, those shown
  // already left out, while there is room under GALLERY_MAX_PICTURES. Returns at once.
  void show_older_pictures(const std::vector<GalleryPicture>& newest_first);
  // Shows nothing; the thumbnails not yet begun are not made.
  void clear_pictures();
  // Drops the pictures whose file is gone; also done every GONE_FILES_CHECK_PERIOD.
  void drop_gone();
  // The item that shows `path`, or null.
  QListWidgetItem* item_for(const QString& path) const;
  // The context menu of `item`: "打开所在文件夹" and "复制路径". The caller owns it.
  QMenu* context_menu(QListWidgetItem* item);
  // Blocks until every thumbnail under way has been shown. For tests and tools.
  void wait_for_thumbnails();

 signals:
  // The user asked to open the picture (double click), or the folder that holds it.
  void open_requested(const QString& path);
  void open_folder_requested(const QString& folder);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // A new item showing `picture`, inserted at `row`, without tooltip or thumbnail yet.
  QListWidgetItem* new_item(const GalleryPicture& picture, int row);
  // Sets the tooltip of `item` from `picture` and the prompt it was shown with first, and
  // starts making its thumbnail.
  void describe(QListWidgetItem* item, const GalleryPicture& picture);
  // Makes the thumbnail of `path` on the pool and shows it when done.
  void make_thumbnail(const QString& path);
  void show_thumbnail(const QString& path, const QImage& thumbnail);
  void set_upgrade_mark(QListWidgetItem* item, bool marked);
  void drop_oldest();

  QThreadPool pool_;
};

// The thumbnail of the picture file at `path`, at most THUMB_WIDTH x THUMB_HEIGHT; a null
// image when it cannot be read. Any thread.
QImage load_thumbnail(const QString& path);

}  // namespace marlowen
