#include "panel/collection_thumbnails.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <utility>
#include <vector>

namespace marlowen {

namespace {

// JPEG quality of the cached thumbnails: no visible loss at their size, about 10 KB each.
constexpr int CACHE_JPEG_QUALITY = 85;
// The cache is trimmed to this share of its bound, so that it is not trimmed at every open.
constexpr double CACHE_TRIM_TO = 0.75;

// The cache file of `info`'s thumbnail: named by the file's path, length and time, so that
// a file replaced by a larger copy gets a new one.
QString cache_file_of(const QFileInfo& info) {
  const QByteArray key = info.absoluteFilePath().toUtf8() + '\n' + QByteArray::number(info.size()) +
                         '\n' + QByteArray::number(info.lastModified().toMSecsSinceEpoch());
  return thumbnail_cache_folder() + u'/' +
         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex()) +
         QStringLiteral(".jpg");
}

// Removes the oldest thumbnails while the cache is above its bound.
void trim_cache() {
  QDir folder(thumbnail_cache_folder());
  QFileInfoList files = folder.entryInfoList(QDir::Files, QDir::Time);  // newest first
  int64_t total = 0;
  for (const QFileInfo& file : files) total += file.size();
  if (total <= THUMBNAIL_CACHE_MAX_BYTES) return;
  while (!files.isEmpty() &&
         total > static_cast<int64_t>(THUMBNAIL_CACHE_MAX_BYTES * CACHE_TRIM_TO)) {
    total -= files.last().size();
    QFile::remove(files.last().absoluteFilePath());
    files.removeLast();
  }
}

}  // namespace

QString thumbnail_cache_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
         QStringLiteral("/marlowen/thumbnails");
}

QImage cached_thumbnail(const QString& file) {
  const QFileInfo info(file);
  if (!info.isFile()) return {};
  const QString cached = cache_file_of(info);
  QImage thumbnail(cached);
  if (!thumbnail.isNull()) return thumbnail;
  QImageReader reader(file);
  const QSize full = reader.size();
  if (full.isValid()) {
    reader.setScaledSize(full.scaled(TILE_WIDTH * THUMBNAIL_SCALE, TILE_HEIGHT * THUMBNAIL_SCALE,
                                     Qt::KeepAspectRatio));
  }
  thumbnail = reader.read();
  if (thumbnail.isNull()) return {};
  // A cache that cannot be written costs the next open the same work, nothing more.
  QDir().mkpath(thumbnail_cache_folder());
  QSaveFile out(cached);
  if (out.open(QIODevice::WriteOnly) &&
      thumbnail.convertToFormat(QImage::Format_RGB32).save(&out, "JPEG", CACHE_JPEG_QUALITY)) {
    out.commit();
  }
  return thumbnail;
}

ThumbnailLoader::ThumbnailLoader(QObject* receiver, Deliver deliver)
    : queue_(receiver, [deliver = std::move(deliver), trimmed = false](
                           Request& request, const BackgroundQueue<Request>::Post& post) mutable {
        if (!std::exchange(trimmed, true)) trim_cache();
        const bool missing = request.file.isEmpty() || !QFileInfo::exists(request.file);
        const QImage thumbnail = missing ? QImage() : cached_thumbnail(request.file);
        const TileFile file = missing              ? TileFile::kMissing
                              : thumbnail.isNull() ? TileFile::kBroken
                                                   : TileFile::kShown;
        post([deliver, id = request.id, thumbnail, file] { deliver(id, thumbnail, file); });
      }) {}

ThumbnailLoader::~ThumbnailLoader() = default;

void ThumbnailLoader::request(int64_t id, const QString& file) {
  queue_.push({id, file});
}

void ThumbnailLoader::clear() {
  queue_.clear();
}

}  // namespace marlowen
