// The reports on a whole library (all_paths, totals, stats, find, check) that the
// `marlowen-library` command and the window's library line show, and forget, which removes
// the rows that check finds without file.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "library/library.h"
#include "library/png_file_facts.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

std::vector<LibraryStats::Group> read_groups(SqliteDb& db, const char* sql) {
  Statement statement(db, sql, "统计图库");
  std::vector<LibraryStats::Group> groups;
  while (statement.step()) {
    groups.push_back({std::string(statement.text_at(0)), statement.int_at(1), statement.int_at(2)});
  }
  return groups;
}

}  // namespace

std::vector<std::string> PictureLibrary::all_paths() {
  Statement rows(db_, "SELECT path FROM pictures", "读取图库");
  std::vector<std::string> paths;
  while (rows.step()) paths.emplace_back(rows.text_at(0));
  return paths;
}

LibraryTotals PictureLibrary::totals() {
  Statement totals(db_, "SELECT count(*), coalesce(sum(png_bytes), 0) FROM pictures", "统计图库");
  totals.step();
  return {totals.int_at(0), totals.int_at(1)};
}

LibraryStats PictureLibrary::stats() {
  LibraryStats stats;
  const LibraryTotals all = totals();
  stats.pictures = all.pictures;
  stats.bytes = all.bytes;
  stats.per_day = read_groups(db_,
                              "SELECT substr(saved_at, 1, 10), count(*), sum(png_bytes) "
                              "FROM pictures GROUP BY 1 ORDER BY 1");
  stats.per_prompt = read_groups(db_,
                                 "SELECT prompt, count(*), sum(png_bytes) FROM pictures "
                                 "GROUP BY prompt ORDER BY 2 DESC, 1");
  return stats;
}

std::vector<std::string> PictureLibrary::find(std::string_view text) {
  Statement rows(db_,
                 "SELECT path FROM pictures WHERE instr(prompt, ?) > 0 "
                 "ORDER BY saved_at DESC, id DESC",
                 "查找图片");
  rows.bind(1, text);
  std::vector<std::string> paths;
  while (rows.step()) paths.emplace_back(rows.text_at(0));
  return paths;
}

CheckReport PictureLibrary::check() {
  CheckReport report;
  std::set<std::string> recorded;
  Statement rows(db_, "SELECT id, path, width, height, png_bytes FROM pictures ORDER BY id",
                 "检查图库");
  while (rows.step()) {
    const std::string path(rows.text_at(1));
    recorded.insert(path);
    std::error_code ec;
    if (!fs::exists(output_dir_ / path, ec)) {
      report.missing.emplace_back(rows.int_at(0), path);
      continue;
    }
    const std::optional<PngFileFacts> facts = inspect_png_file(output_dir_ / path);
    if (!facts || !facts->whole || facts->width != rows.int_at(2) ||
        facts->height != rows.int_at(3) || facts->bytes != rows.int_at(4)) {
      report.changed.push_back(path);
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(output_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() != ".png" ||
        name.starts_with(TEMP_FILE_PREFIX)) {
      continue;
    }
    const std::string path = entry.path().lexically_relative(output_dir_).generic_string();
    if (!recorded.contains(path)) report.unrecorded.push_back(path);
  }
  std::sort(report.unrecorded.begin(), report.unrecorded.end());
  return report;
}

int64_t PictureLibrary::forget(const std::vector<int64_t>& ids) {
  WriteTransaction transaction = begin_write();
  Statement remove(db_, "DELETE FROM pictures WHERE id = ?", "删除图库记录");
  int64_t removed = 0;
  for (const int64_t id : ids) {
    remove.bind(1, id).run();
    removed += sqlite3_changes(db_.get());
    remove.reset();
  }
  transaction.commit();
  return removed;
}

}  // namespace marlowen
