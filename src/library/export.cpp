#include "library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <system_error>

#include "common/folder_walk.h"
#include "common/fs.h"
#include "library/folder_files.h"
#include "library/png_file_facts.h"
#include "library/png_text.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Names tried for one picture ("name", "name-2", …): a folder holding that many copies
// of one name is not one to add to.
constexpr int MAX_NAME_TRIES = 10000;
// Digits of a neutral name at least: an export of up to a million pictures sorts by name.
constexpr size_t NEUTRAL_NAME_DIGITS = 6;

std::string reason_of(int error) {
  return std::generic_category().message(error);
}

[[noreturn]] void fail(const std::string& doing, const fs::path& path, int error) {
  throw ExportError(doing + "：" + path.string() + "：" + reason_of(error));
}

// A file of our own in `dest` under a temporary name, holding `bytes`; never follows a
// link nor replaces a file. Throws ExportError when it cannot be written (then it is gone).
fs::path write_temp_file(const fs::path& dest, std::string_view extension, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path temp =
      dest / (std::string(TEMP_FILE_PREFIX) + "export-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter++) + std::string(extension));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail("无法写入导出文件夹", temp, errno);
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    ::unlink(temp.c_str());
    fail("无法写入导出文件夹", temp, ec.value());
  }
  return temp;
}

// Gives the temporary file `temp` the name `target`, unless `target` exists (then false).
// Throws ExportError on any other failure.
bool publish_new(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail("无法写入导出文件夹", target, errno);
  // A file system without the no-replace rename: a new link never replaces either.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail("无法写入导出文件夹", target, errno);
  }
  ::unlink(temp.c_str());
  return true;
}

bool name_taken(const fs::path& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0;
}

// The temporary files of one picture until they are published; removed when left.
struct TempFiles {
  fs::path picture;
  std::optional<fs::path> caption;
  ~TempFiles() {
    if (!picture.empty()) ::unlink(picture.c_str());
    if (caption) ::unlink(caption->c_str());
  }
};

// Publishes `files` as `stem`.png (and `stem`.txt) or the first free "-n" name after it.
// Returns the picture's file name. Throws ExportError when it cannot.
std::string publish_picture(const fs::path& dest, const std::string& stem, TempFiles& files) {
  for (int n = 1; n <= MAX_NAME_TRIES; ++n) {
    const std::string base = n == 1 ? stem : stem + "-" + std::to_string(n);
    const fs::path picture = dest / (base + ".png");
    const fs::path caption = dest / (base + ".txt");
    if (files.caption && name_taken(caption)) continue;
    if (!publish_new(files.picture, picture)) continue;
    if (files.caption && !publish_new(*files.caption, caption)) {
      // Taken meanwhile: the picture goes back and the next name is tried.
      if (::rename(picture.c_str(), files.picture.c_str()) != 0) {
        fail("无法写入导出文件夹", picture, errno);
      }
      continue;
    }
    files.picture.clear();
    files.caption.reset();
    return picture.filename().string();
  }
  throw ExportError("导出文件夹中同名的文件太多：" + (dest / (stem + ".png")).string());
}

// A picture's file as the export reads it.
struct ReadPicture {
  enum class State { kRead, kMissing, kBroken };
  State state = State::kMissing;
  std::string bytes;  // as the export writes them, when read
};

// The picture's file, read and stripped as `options` ask; broken when it is no whole PNG
// (unless `options.include_broken`) or its provenance cannot be stripped.
ReadPicture read_picture(const ExportPicture& picture, const ExportOptions& options) {
  using State = ReadPicture::State;
  if (!picture.file) return {};
  ReadPicture read;
  try {
    read.bytes = read_file_below(picture.folder, picture.row_path);
  } catch (const fs::filesystem_error&) {
    return {};
  }
  const bool whole = png_content_facts(read.bytes).whole;
  read.state = whole || options.include_broken ? State::kRead : State::kBroken;
  if (read.state == State::kRead && options.strip_provenance) {
    try {
      read.bytes = without_png_text(read.bytes);
    } catch (const PngTextError&) {
      read.state = State::kBroken;  // its provenance cannot be told from its pixels
    }
  }
  return read;
}

std::string metadata_line(const ExportPicture& picture, const std::string& file_name,
                          const ExportOptions& options) {
  boost::json::object line{{"file_name", file_name},
                           {"prompt", picture.prompt},
                           {"width", picture.width},
                           {"height", picture.height}};
  if (!options.strip_provenance) {
    line["saved_at"] = picture.saved_at;
    line["source_url"] = picture.source_url;
    if (options.with_computer) line["computer"] = picture.computer;
  }
  return boost::json::serialize(line) + "\n";
}

// The running number of the `n`th picture of an export, as neutral names show it.
std::string running_number(size_t n) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < NEUTRAL_NAME_DIGITS ? NEUTRAL_NAME_DIGITS - digits.size() : 0,
                     '0') +
         digits;
}

// Writes metadata.jsonl in `dest`: the lines it held, then `lines`. Throws ExportError
// when it cannot (then the file is as it was).
void write_metadata(const fs::path& dest, const std::string& lines) {
  const fs::path file = dest / EXPORT_METADATA_FILE;
  std::string content;
  if (name_taken(file)) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
      throw ExportError("导出文件夹中的 metadata.jsonl 不是普通文件：" + file.string());
    }
    try {
      content = read_file(file);
    } catch (const fs::filesystem_error& e) {
      throw ExportError("无法读取：" + file.string() + "：" + e.code().message());
    }
    if (!content.empty() && content.back() != '\n') content += '\n';
  }
  try {
    write_file_atomically(file, content + lines);
  } catch (const fs::filesystem_error& e) {
    throw ExportError("无法写入：" + file.string() + "：" + e.code().message());
  }
}

}  // namespace

std::optional<ExportLayout> parse_export_layout(std::string_view name) {
  const auto found =
      std::find(std::begin(EXPORT_LAYOUT_NAMES), std::end(EXPORT_LAYOUT_NAMES), name);
  if (found == std::end(EXPORT_LAYOUT_NAMES)) return std::nullopt;
  return static_cast<ExportLayout>(std::distance(std::begin(EXPORT_LAYOUT_NAMES), found));
}

std::string export_destination_problem(const fs::path& dir, const fs::path& dest) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::absolute(dir), ec);
  const fs::path target = fs::weakly_canonical(fs::absolute(dest), ec);
  const fs::path inside = target.lexically_relative(folder);
  if (!inside.empty() && *inside.begin() != "..") {
    return "导出文件夹不能在输出文件夹之内：" + dest.string();
  }
  return {};
}

std::vector<ExportPicture> export_pictures_of(PictureLibrary& library,
                                              const std::vector<CatalogRow>& rows) {
  std::vector<int64_t> ids;
  for (const CatalogRow& row : rows) ids.push_back(row.id);
  std::map<int64_t, std::string> source_urls;
  for (StoredPicture& stored : library.stored(ids)) {
    source_urls[stored.id] = std::move(stored.record.source_url);
  }
  std::vector<ExportPicture> pictures;
  for (const CatalogRow& row : rows) {
    const fs::path folder = row.own ? library.output_dir() : fs::path(row.folder);
    ExportPicture& picture = pictures.emplace_back();
    // Another computer's row names that computer's file: a local path built from it
    // could be any file of this computer, so none is read.
    if (row.own) picture.file = file_inside(folder, row.path);
    picture.folder = folder;
    picture.row_path = row.path;
    picture.shown_path = (folder / row.path).string();
    if (!row.own) picture.shown_path += "（在 " + row.computer + " 上）";
    picture.prompt = row.prompt;
    picture.width = row.width;
    picture.height = row.height;
    picture.saved_at = row.saved_at;
    picture.source_url = source_urls[row.id];
    picture.computer = row.computer;
  }
  return pictures;
}

ExportReport export_pictures(const std::vector<ExportPicture>& pictures, const fs::path& dest,
                             const ExportOptions& options, const ExportProgress& progress,
                             const std::atomic<bool>& cancel) {
  try {
    ensure_dir(dest);
  } catch (const fs::filesystem_error& e) {
    throw ExportError("无法创建导出文件夹：" + dest.string() + "：" + e.code().message());
  }
  ExportReport report;
  std::string metadata;
  const auto write_metadata_so_far = [&] {
    if (options.layout == ExportLayout::kJsonl && !metadata.empty()) write_metadata(dest, metadata);
  };
  try {
    for (size_t i = 0; i < pictures.size(); ++i) {
      if (cancel.load()) {
        report.cancelled = true;
        break;
      }
      const ExportPicture& picture = pictures[i];
      const ReadPicture read = read_picture(picture, options);
      if (read.state == ReadPicture::State::kMissing) {
        report.missing.push_back(picture.shown_path);
      } else if (read.state == ReadPicture::State::kBroken) {
        report.broken.push_back(picture.shown_path);
      } else {
        TempFiles files;
        files.picture = write_temp_file(dest, ".png", read.bytes);
        if (options.layout == ExportLayout::kCaptions) {
          files.caption = write_temp_file(dest, ".txt", picture.prompt);
        }
        const std::string stem = options.neutral_names ? running_number(report.written.size() + 1)
                                                       : picture.file->stem().string();
        const std::string name = publish_picture(dest, stem, files);
        if (options.layout == ExportLayout::kJsonl)
          metadata += metadata_line(picture, name, options);
        report.written.push_back(name);
        report.bytes += static_cast<int64_t>(read.bytes.size());
      }
      if (progress) progress(i + 1, pictures.size());
    }
  } catch (const ExportError&) {
    try {
      write_metadata_so_far();
    } catch (const ExportError&) {
      // The first failure is the one to report.
    }
    throw;
  }
  write_metadata_so_far();
  return report;
}

}  // namespace marlowen
