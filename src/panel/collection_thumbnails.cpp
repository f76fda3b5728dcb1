#include "panel/collection_thumbnails.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <QStandardPaths>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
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

struct ThumbnailLoader::Shared {
  struct Request {
    int64_t id;
    QString file;
  };
  std::mutex mutex;
  QObject* receiver = nullptr;  // null once the loader is gone
  Deliver deliver;
  std::deque<Request> queue;  // the latest asked at the back
  bool working = false;
  bool trimmed = false;
};

ThumbnailLoader::ThumbnailLoader(QObject* receiver, Deliver deliver)
    : shared_(std::make_shared<Shared>()) {
  shared_->receiver = receiver;
  shared_->deliver = std::move(deliver);
}

ThumbnailLoader::~ThumbnailLoader() {
  std::lock_guard lock(shared_->mutex);
  shared_->receiver = nullptr;
  shared_->queue.clear();
}

void ThumbnailLoader::request(int64_t id, const QString& file) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back({id, file});
  if (shared_->queue.size() > THUMBNAIL_QUEUE_MAX) shared_->queue.pop_front();
  if (shared_->working) return;
  shared_->working = true;
  std::thread([shared = shared_] { work(shared); }).detach();
}

void ThumbnailLoader::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.clear();
}

void ThumbnailLoader::work(const std::shared_ptr<Shared>& shared) {
  if (!std::exchange(shared->trimmed, true)) trim_cache();
  for (;;) {
    Shared::Request request;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->queue.empty()) {
        shared->working = false;
        return;
      }
      request = std::move(shared->queue.back());
      shared->queue.pop_back();
    }
    const bool missing = request.file.isEmpty() || !QFileInfo::exists(request.file);
    const QImage thumbnail = missing ? QImage() : cached_thumbnail(request.file);
    std::lock_guard lock(shared->mutex);
    if (shared->receiver == nullptr) return;
    QMetaObject::invokeMethod(
        shared->receiver,
        [deliver = shared->deliver, id = request.id, thumbnail, missing] {
          deliver(id, thumbnail, missing);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace marlowen
