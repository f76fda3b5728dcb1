// The thumbnails of the collection window: made off the GUI thread from the picture
// files, once per picture, and kept in a cache folder under the user's cache directory.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

#include "panel/background_queue.h"

namespace marlowen {

// A tile's size in the grid, in logical pixels: a 9:16 picture fills it, other shapes fit
// inside.
inline constexpr int TILE_WIDTH = 90;
inline constexpr int TILE_HEIGHT = 160;
// The thumbnails are made this many times larger than the tile, so that they stay sharp
// on a screen at 200 % scaling.
inline constexpr int THUMBNAIL_SCALE = 2;
// The cache folder's size beyond which its least recently made thumbnails go, when a
// window opens: 30,000 thumbnails of about 10 KB, a few months of collecting.
inline constexpr int64_t THUMBNAIL_CACHE_MAX_BYTES = 300LL * 1024 * 1024;
// The memory the collection window keeps its thumbnails in, in kilobytes: a thumbnail of
// 180 × 320 takes 225 KB, so about 280 of them, the tiles of several screens.
inline constexpr int THUMBNAIL_MEMORY_KB = 64 * 1024;
// The folder of the thumbnail cache: "marlowen/thumbnails" under the user's cache
// directory ($XDG_CACHE_HOME, or ~/.cache). Never fails.
QString thumbnail_cache_folder();

// What became of a picture's file when its thumbnail was asked for.
enum class TileFile {
  kShown,    // read: the thumbnail is made
  kMissing,  // gone (or its row leads out of its folder)
  kBroken,   // there, but no picture can be read from it (cut short, too large, no image)
};

// Makes thumbnails on a thread of its own, in the order asked.
//
// Ownership: owned by the collection model (the receiver). Thread: GUI thread only. The
// thread is never waited for: a thumbnail under way when the object is destroyed is
// finished and dropped.
class ThumbnailLoader final {
 public:
  // The thumbnail of picture `id`, or a null image with what became of its file.
  using Deliver = std::function<void(int64_t id, const QImage& thumbnail, TileFile file)>;

  // Results go through `receiver`'s event queue, which must outlive this, to `deliver`.
  // Trims the cache folder to THUMBNAIL_CACHE_MAX_BYTES on the loader's thread.
  ThumbnailLoader(QObject* receiver, Deliver deliver);
  ThumbnailLoader(const ThumbnailLoader&) = delete;
  ThumbnailLoader& operator=(const ThumbnailLoader&) = delete;
  ~ThumbnailLoader();

  // Asks for the thumbnail of the picture `id` whose file is `file` (empty: a row whose
  // path leads out of its folder, delivered as missing). Returns at once.
  void request(int64_t id, const QString& file);
  // Drops every request not yet begun.
  void clear();

 private:
  struct Request {
    int64_t id = 0;
    QString file;
  };
  BackgroundQueue<Request> queue_;
};

// The thumbnail of the picture file `file`, from the cache when made before (as long as
// the file's length and time are the same), else made and put in the cache; at most
// TILE_WIDTH × TILE_HEIGHT times THUMBNAIL_SCALE. A null image when the file cannot be
// read. Any thread.
QImage cached_thumbnail(const QString& file);

}  // namespace marlowen
