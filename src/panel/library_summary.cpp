#include "panel/library_summary.h"

#include <exception>
#include <system_error>

#include "library/library.h"

namespace marlowen {

namespace {

namespace fs = std::filesystem;

constexpr double BYTES_PER_MB = 1024.0 * 1024.0;
// From this many megabytes on, the line counts in gigabytes.
constexpr double MB_PER_GB = 1024.0;

// The rows of `stored` whose file is still in `output_dir`, as the gallery shows them.
std::vector<GalleryPicture> pictures_on_disk(const fs::path& output_dir,
                                             const std::vector<StoredPicture>& stored) {
  std::vector<GalleryPicture> pictures;
  for (const StoredPicture& picture : stored) {
    const fs::path file = fs::absolute(output_dir / picture.record.path);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    pictures.push_back({QString::fromStdString(file.string()), false, picture.record.width,
                        picture.record.height, QString::fromStdString(picture.record.prompt)});
  }
  return pictures;
}

}  // namespace

QString size_text(int64_t bytes) {
  const double mb = static_cast<double>(bytes) / BYTES_PER_MB;
  if (mb < MB_PER_GB) return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
  return QStringLiteral("%1 GB").arg(mb / MB_PER_GB, 0, 'f', 2);
}

LibrarySummary read_library_summary(const fs::path& output_dir, const std::string& library_url,
                                    size_t latest_limit) {
  LibrarySummary summary;
  std::error_code ec;
  const fs::path place = library_url.empty() ? output_dir / LIBRARY_FILE_NAME : output_dir;
  if (!fs::exists(place, ec)) return summary;
  try {
    const std::unique_ptr<PictureLibrary> library =
        PictureLibrary::open_existing(output_dir, library_url);
    const LibraryTotals totals = library->totals();
    summary.pictures = totals.pictures;
    summary.bytes = totals.bytes;
    summary.latest = pictures_on_disk(output_dir, library->latest(latest_limit));
    summary.state = LibrarySummary::State::kRead;
  } catch (const std::exception& e) {
    summary = {};
    summary.state = LibrarySummary::State::kUnreadable;
    summary.error = QString::fromUtf8(e.what());
  }
  return summary;
}

QString library_line_text(const LibrarySummary& summary) {
  switch (summary.state) {
    case LibrarySummary::State::kAbsent:
      return QStringLiteral("图库：暂无");
    case LibrarySummary::State::kRead:
      return QStringLiteral("图库：%1 张，%2").arg(summary.pictures).arg(size_text(summary.bytes));
    case LibrarySummary::State::kUnreadable:
      break;
  }
  return QStringLiteral("图库：无法打开");
}

}  // namespace marlowen
