// The rows of a shared library, in PostgreSQL's SQL.
#include "library/postgres_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "library/library.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// The key of the advisory lock that serialises the writes of every program sharing the
// database: the library's application id.
constexpr int64_t WRITE_LOCK_KEY = LIBRARY_APPLICATION_ID;
// Rows read per statement when all the entries are read: a million rows' text at once
// would cost libpq about a hundred megabytes.
constexpr int64_t ENTRIES_PER_READ = 50000;

// The next value of change_seq, as an SQL expression (evaluated inside the locked write).
#define NEXT_CHANGE_SEQ "(SELECT coalesce(max(change_seq), 0) + 1 FROM pictures)"
// The columns stored_from reads, in its order.
#define STORED_COLUMNS                                                              \
  "path, fingerprint, confirmation, width, height, png_bytes, prompt, tab, round, " \
  "source_url, computer, folder, id, saved_at"
// The condition that a row is this place's, with the computer and folder as $1 and $2.
#define OWN_ROW "computer = $1 AND folder = $2"

// This computer's name, as rows record it; "localhost" when the system has none.
std::string this_computer() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// `folder` absolute and without a trailing separator, as rows record it.
std::string absolute_folder(const fs::path& folder) {
  std::string text = fs::absolute(folder).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

LibraryEntry entry_from(const PgResult& rows, int row) {
  const std::optional<Fingerprint> fingerprint = Fingerprint::parse(rows.text(row, 1));
  if (!fingerprint) throw LibraryError("图库中有无效的指纹：" + std::string(rows.text(row, 1)));
  return {rows.integer(row, 0), *fingerprint};
}

std::vector<LibraryStats::Group> read_groups(const PgResult& rows) {
  std::vector<LibraryStats::Group> groups;
  for (int row = 0; row < rows.rows(); ++row) {
    groups.push_back({std::string(rows.text(row, 0)), rows.integer(row, 1), rows.integer(row, 2)});
  }
  return groups;
}

}  // namespace

PostgresStore::PostgresStore(const std::string& conninfo, const fs::path& folder, bool create)
    : connection_(conninfo), computer_(this_computer()), folder_(absolute_folder(folder)) {
  check_and_migrate(create);
  make_prompt_index();
}

PgParams& PostgresStore::with_place(PgParams& params) const {
  return params.add(computer_).add(folder_);
}

PictureRecord PostgresStore::record_from(const PgResult& rows, int row) const {
  PictureRecord record;
  record.path = rows.text(row, 0);
  record.fingerprint = Fingerprint::parse(rows.text(row, 1)).value_or(Fingerprint());
  record.confirmation = rows.bytes(row, 2);
  record.width = rows.integer(row, 3);
  record.height = rows.integer(row, 4);
  record.png_bytes = rows.integer(row, 5);
  record.prompt = rows.text(row, 6);
  record.tab = rows.text(row, 7);
  record.round = rows.integer(row, 8);
  record.source_url = rows.text(row, 9);
  if (rows.text(row, 10) != computer_ || rows.text(row, 11) != folder_) {
    record.elsewhere_computer = rows.text(row, 10);
    record.elsewhere_folder = rows.text(row, 11);
  }
  return record;
}

StoredPicture PostgresStore::stored_from(const PgResult& rows, int row) const {
  return {rows.integer(row, 12), record_from(rows, row), std::string(rows.text(row, 13))};
}

std::vector<StoredPicture> PostgresStore::read_stored(const char* sql, const PgParams& params,
                                                      const char* doing) {
  const PgResult rows = connection_.run(sql, params, doing);
  std::vector<StoredPicture> pictures;
  for (int row = 0; row < rows.rows(); ++row) pictures.push_back(stored_from(rows, row));
  return pictures;
}

std::vector<LibraryEntry> PostgresStore::all_entries(int64_t& mark) {
  // One snapshot: the mark and the rows are of the same moment.
  connection_.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "读取图库");
  try {
    const int64_t latest =
        connection_.query_int("SELECT coalesce(max(change_seq), 0) FROM pictures", {}, "读取图库");
    std::vector<LibraryEntry> entries;
    for (int64_t after = 0;;) {
      const PgResult rows =
          connection_.run("SELECT id, fingerprint FROM pictures WHERE id > $1 ORDER BY id LIMIT $2",
                          PgParams().add(after).add(ENTRIES_PER_READ), "读取图库");
      for (int row = 0; row < rows.rows(); ++row) entries.push_back(entry_from(rows, row));
      if (rows.rows() < ENTRIES_PER_READ) break;
      after = entries.back().id;
    }
    connection_.run("COMMIT", "读取图库");
    mark = latest;
    return entries;
  } catch (...) {
    rollback();
    throw;
  }
}

std::vector<LibraryEntry> PostgresStore::entries_changed_since(int64_t& mark) {
  const PgResult rows = connection_.run(
      "SELECT id, fingerprint, change_seq FROM pictures WHERE change_seq > $1 ORDER BY change_seq",
      PgParams().add(mark), "读取图库的新记录");
  std::vector<LibraryEntry> entries;
  for (int row = 0; row < rows.rows(); ++row) {
    entries.push_back(entry_from(rows, row));
    mark = std::max(mark, rows.integer(row, 2));
  }
  return entries;
}

std::optional<PictureRecord> PostgresStore::record(int64_t id) {
  const PgResult rows = connection_.run("SELECT " STORED_COLUMNS " FROM pictures WHERE id = $1",
                                        PgParams().add(id), "读取图库记录");
  if (rows.rows() == 0) return std::nullopt;
  return record_from(rows, 0);
}

std::optional<int64_t> PostgresStore::state(int64_t id) {
  const PgResult rows = connection_.run("SELECT state FROM pictures WHERE id = $1",
                                        PgParams().add(id), "读取图库记录");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

std::vector<StoredPicture> PostgresStore::latest(size_t limit) {
  PgParams params;
  with_place(params).add(
      static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
  return read_stored("SELECT " STORED_COLUMNS " FROM pictures WHERE " OWN_ROW
                     " ORDER BY id DESC LIMIT $3",
                     params, "读取最新的图片");
}

std::vector<StoredPicture> PostgresStore::stored(const std::vector<int64_t>& ids) {
  std::vector<StoredPicture> pictures;
  for (const int64_t id : ids) {
    for (StoredPicture& picture :
         read_stored("SELECT " STORED_COLUMNS " FROM pictures WHERE id = $1", PgParams().add(id),
                     "读取图库记录")) {
      pictures.push_back(std::move(picture));
    }
  }
  return pictures;
}

std::vector<std::string> PostgresStore::own_texts(const char* sql, const char* doing) {
  PgParams params;
  const PgResult rows = connection_.run(sql, with_place(params), doing);
  std::vector<std::string> texts;
  for (int row = 0; row < rows.rows(); ++row) texts.emplace_back(rows.text(row, 0));
  return texts;
}

std::vector<std::string> PostgresStore::own_paths() {
  return own_texts("SELECT path FROM pictures WHERE " OWN_ROW, "读取图库");
}

std::vector<RowSizes> PostgresStore::own_sizes() {
  PgParams params;
  const PgResult rows = connection_.run(
      "SELECT id, path, width, height, png_bytes FROM pictures WHERE " OWN_ROW " ORDER BY id",
      with_place(params), "检查图库");
  std::vector<RowSizes> sizes;
  for (int row = 0; row < rows.rows(); ++row) {
    sizes.push_back({rows.integer(row, 0), std::string(rows.text(row, 1)), rows.integer(row, 2),
                     rows.integer(row, 3), rows.integer(row, 4)});
  }
  return sizes;
}

std::vector<PendingRow> PostgresStore::own_pending() {
  PgParams params;
  const PgResult rows =
      connection_.run("SELECT id, path, state FROM pictures WHERE " OWN_ROW " AND state <> 0",
                      with_place(params), "读取图库");
  std::vector<PendingRow> pending;
  for (int row = 0; row < rows.rows(); ++row) {
    pending.push_back({rows.integer(row, 0), std::string(rows.text(row, 1)), rows.integer(row, 2)});
  }
  return pending;
}

std::vector<std::string> PostgresStore::taken_over_paths() {
  return own_texts("SELECT path FROM taken_over_files WHERE " OWN_ROW, "检查图库");
}

LibraryTotals PostgresStore::totals() {
  const PgResult rows =
      connection_.run("SELECT count(*), coalesce(sum(png_bytes), 0) FROM pictures", "统计图库");
  return {rows.integer(0, 0), rows.integer(0, 1)};
}

LibraryStats PostgresStore::stats() {
  LibraryStats stats;
  const LibraryTotals all = totals();
  stats.pictures = all.pictures;
  stats.bytes = all.bytes;
  stats.per_day = read_groups(
      connection_.run("SELECT substr(saved_at, 1, 10), count(*), sum(png_bytes) FROM pictures "
                      "GROUP BY 1 ORDER BY 1",
                      "统计图库"));
  stats.per_prompt =
      read_groups(connection_.run("SELECT prompt, count(*), sum(png_bytes) FROM pictures "
                                  "GROUP BY prompt ORDER BY 2 DESC, prompt COLLATE \"C\"",
                                  "统计图库"));
  return stats;
}

std::vector<StoredPicture> PostgresStore::find(std::string_view text) {
  return read_stored("SELECT " STORED_COLUMNS
                     " FROM pictures WHERE prompt LIKE $1 ORDER BY saved_at DESC, id DESC",
                     PgParams().add(like_pattern(text)), "查找图片");
}

void PostgresStore::begin_write() {
  connection_.run("BEGIN", "锁定图库以写入");
  try {
    connection_.run("SELECT pg_advisory_xact_lock($1)", PgParams().add(WRITE_LOCK_KEY),
                    "锁定图库以写入");
  } catch (...) {
    rollback();
    throw;
  }
  in_write_ = true;
}

void PostgresStore::commit() {
  // A transaction that a failed statement aborted answers COMMIT with ROLLBACK.
  const PgResult result = connection_.run("COMMIT", "写入图库");
  in_write_ = false;
  if (result.command() != "COMMIT") throw LibraryError("写入图库：" + name() + "：事务已中止");
}

void PostgresStore::rollback() noexcept {
  in_write_ = false;
  try {
    connection_.run("ROLLBACK", "撤销图库写入");
  } catch (const LibraryError&) {
    // A connection that is gone has ended its transaction with it.
  }
}

template <typename F>
void PostgresStore::in_write(F write) {
  if (in_write_) {
    write();
    return;
  }
  begin_write();
  try {
    write();
    commit();
  } catch (...) {
    rollback();
    throw;
  }
}

PgResult PostgresStore::write_step(const char* sql, const PgParams& params, const char* doing) {
  std::optional<PgResult> result;
  in_write([&] { result.emplace(connection_.run(sql, params, doing)); });
  return std::move(*result);
}

std::optional<int64_t> PostgresStore::insert_row(const PictureRecord& picture,
                                                 const std::string& stamp, RowState state,
                                                 int64_t takes_over) {
  PgParams params;
  with_place(params).add(picture.path).add(picture.fingerprint.hex());
  params.add_bytes(picture.confirmation).add(picture.width).add(picture.height);
  params.add(picture.png_bytes).add(picture.prompt).add(picture.tab).add(picture.round);
  params.add(picture.source_url).add(stamp).add(static_cast<int64_t>(state)).add(takes_over);
  const PgResult rows = write_step(
      "INSERT INTO pictures (computer, folder, path, fingerprint, confirmation, width, height, "
      "png_bytes, prompt, tab, round, source_url, saved_at, updated_at, state, takes_over, "
      "change_seq) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $13, $14, "
      "$15, " NEXT_CHANGE_SEQ ") ON CONFLICT (computer, folder, path) DO NOTHING RETURNING id",
      params, "记录图片");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

std::optional<int64_t> PostgresStore::insert(const PictureRecord& picture, const std::string& stamp,
                                             RowState state) {
  return insert_row(picture, stamp, state, 0);
}

std::optional<int64_t> PostgresStore::insert_taking_over(const PictureRecord& picture,
                                                         const std::string& stamp, int64_t id) {
  return insert_row(picture, stamp, kSaving, id);
}

std::optional<int64_t> PostgresStore::own_id(const std::string& path) {
  PgParams params;
  const PgResult rows = connection_.run("SELECT id FROM pictures WHERE " OWN_ROW " AND path = $3",
                                        with_place(params).add(path), "查找图库中的路径");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

bool PostgresStore::mark_upgrading(int64_t id, const PictureRecord& picture,
                                   const std::string& stamp) {
  PgParams params;
  params.add(id).add_bytes(picture.confirmation).add(picture.width).add(picture.height);
  params.add(picture.png_bytes).add(stamp);
  return write_step(
             "UPDATE pictures SET confirmation = $2, width = $3, height = $4, png_bytes = $5, "
             "updated_at = $6, state = 2, change_seq = " NEXT_CHANGE_SEQ
             " WHERE id = $1 RETURNING id",
             params, "记录更大的副本")
             .rows() != 0;
}

void PostgresStore::complete_take_over(int64_t id) {
  const PgParams params = PgParams().add(id);
  connection_.run(
      "INSERT INTO taken_over_files (computer, folder, path, taken_at, by_computer, by_folder) "
      "SELECT taken.computer, taken.folder, taken.path, copy.updated_at, copy.computer, "
      "copy.folder FROM pictures copy JOIN pictures taken ON taken.id = copy.takes_over "
      "WHERE copy.id = $1 ON CONFLICT DO NOTHING",
      params, "记录更大的副本");
  // As with every larger copy, the row keeps the provenance of the picture's first save.
  connection_.run(
      "UPDATE pictures copy SET prompt = taken.prompt, tab = taken.tab, round = taken.round, "
      "source_url = taken.source_url, saved_at = taken.saved_at FROM pictures taken "
      "WHERE copy.id = $1 AND taken.id = copy.takes_over",
      params, "记录更大的副本");
  connection_.run("DELETE FROM pictures WHERE id = (SELECT takes_over FROM pictures WHERE id = $1)",
                  params, "记录更大的副本");
}

void PostgresStore::mark_written(int64_t id) {
  in_write([&] {
    complete_take_over(id);
    connection_.run("UPDATE pictures SET state = 0, takes_over = 0, change_seq = " NEXT_CHANGE_SEQ
                    " WHERE id = $1",
                    PgParams().add(id), "记录图片已保存");
  });
}

void PostgresStore::adopt(int64_t id, int64_t width, int64_t height, int64_t png_bytes) {
  in_write([&] {
    complete_take_over(id);
    connection_.run(
        "UPDATE pictures SET state = 0, takes_over = 0, width = $2, height = $3, png_bytes = $4, "
        "change_seq = " NEXT_CHANGE_SEQ " WHERE id = $1",
        PgParams().add(id).add(width).add(height).add(png_bytes), "修复图库记录");
  });
}

void PostgresStore::settle_written(int64_t id) {
  connection_.run("UPDATE pictures SET state = 0 WHERE id = $1", PgParams().add(id),
                  "修复图库记录");
}

bool PostgresStore::remove(int64_t id) {
  return write_step("DELETE FROM pictures WHERE id = $1 RETURNING id", PgParams().add(id),
                    "删除图库记录")
             .rows() != 0;
}

void PostgresStore::set_busy_timeout(int milliseconds) {
  connection_.run("SELECT set_config('lock_timeout', $1, false)",
                  PgParams().add(static_cast<int64_t>(milliseconds)), "设置图库数据库的连接");
}

#undef NEXT_CHANGE_SEQ
#undef STORED_COLUMNS
#undef OWN_ROW

}  // namespace marlowen
