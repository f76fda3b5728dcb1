// The rows of a folder's own library file, in SQLite's SQL.
#include "library/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "library/journal.h"
#include "library/picture_columns.h"

namespace marlowen {
namespace {

// The next value of change_seq, as an SQL expression (evaluated inside the write).
#define NEXT_CHANGE_SEQ "(SELECT coalesce(max(change_seq), 0) + 1 FROM pictures)"

// Runs `read` inside one read transaction of `db`, so that its reads see one moment of
// the file; returns its result. Rolls back and rethrows when `read` throws; throws
// LibraryError when the transaction cannot begin or end.
template <typename F>
auto in_read_transaction(SqliteDb& db, const char* doing, F read) {
  // A plain BEGIN takes no lock; the moment that the reads share is fixed by the first SELECT
  // inside `read`. It stands outside the try because a failed BEGIN leaves nothing to roll back.
  db.exec("BEGIN", doing);
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      db.exec("COMMIT", doing);
    } else {
      auto result = read();
      db.exec("COMMIT", doing);
      return result;
    }
  } catch (...) {
    // Called directly, since db.exec would throw again once interrupted and hide the first error.
    // The result is ignored: SQLite may already have rolled back by itself.
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// "SELECT" the record's columns, its id and saved_at "FROM pictures", then `rest`.
std::string select_stored(std::string_view rest) {
  return "SELECT " + picture_column_list() + ", id, saved_at FROM pictures " + std::string(rest);
}

// Where the rows of a statement made with select_stored hold what stored_from reads.
struct StoredPositions {
  explicit StoredPositions(const Statement& rows)
      : record(picture_column_positions(rows)),
        id(rows.column("id")),
        saved_at(rows.column("saved_at")) {}
  PictureColumnPositions record;
  int id;
  int saved_at;
};

// Each entry of PICTURE_COLUMNS carries a pointer to the record member it fills, so the kind picks
// both the reader and the target. `at` must come from the same statement as `row`.
PictureRecord record_from(const Statement& row, const PictureColumnPositions& at) {
  PictureRecord record;
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    const int column = at[i];
    std::visit(PictureColumnCases{
                   [&](const TextColumn& c) { record.*c.member = row.text_at(column); },
                   [&](const BytesColumn& c) { record.*c.member = row.blob_at(column); },
                   [&](const IntegerColumn& c) { record.*c.member = row.int_at(column); },
                   [&](const FingerprintColumn& c) {
                     // Text that is no fingerprint becomes a default Fingerprint here, so the rest
                     // of the record can still be read; entry_from throws for the same text.
                     record.*c.member =
                         Fingerprint::parse(row.text_at(column)).value_or(Fingerprint());
                   },
               },
               PICTURE_COLUMNS[i].kind);
  }
  return record;
}

StoredPicture stored_from(const Statement& row, const StoredPositions& at) {
  return {row.int_at(at.id), record_from(row, at.record), std::string(row.text_at(at.saved_at))};
}

// Binds the record's columns of `picture`, in the table's order, from the placeholder
// `first` on.
void bind_record(Statement& statement, const PictureRecord& picture, int first) {
  // With `first` = 3, as insert passes it, PICTURE_COLUMNS[0] goes to ?3 and PICTURE_COLUMNS[1] to
  // ?4. The statement must list its columns in this same order, or values land in the wrong ones.
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    const int index = first + static_cast<int>(i);
    std::visit(
        PictureColumnCases{
            [&](const TextColumn& c) { statement.bind(index, picture.*c.member); },
            [&](const BytesColumn& c) { statement.bind_blob(index, picture.*c.member); },
            [&](const IntegerColumn& c) { statement.bind(index, picture.*c.member); },
            [&](const FingerprintColumn& c) { statement.bind(index, (picture.*c.member).hex()); },
        },
        PICTURE_COLUMNS[i].kind);
  }
}

// An entry is little more than its fingerprint, so an unreadable one fails the whole read instead
// of being replaced or skipped.
LibraryEntry entry_from(const Statement& row, const EntryPositions& at) {
  const std::string_view text = row.text_at(at.fingerprint);
  const std::optional<Fingerprint> fingerprint = Fingerprint::parse(text);
  if (!fingerprint) throw LibraryError("图库中有无效的指纹：" + std::string(text));
  return {row.int_at(at.id), *fingerprint};
}

// The groups of `sql`, which names its columns "name", "pictures" and "bytes".
std::vector<LibraryStats::Group> read_groups(SqliteDb& db, const char* sql) {
  Statement statement(db, sql, "统计图库");
  const int name = statement.column("name");
  const int pictures = statement.column("pictures");
  const int bytes = statement.column("bytes");
  std::vector<LibraryStats::Group> groups;
  while (statement.step()) {
    groups.push_back({std::string(statement.text_at(name)), statement.int_at(pictures),
                      statement.int_at(bytes)});
  }
  return groups;
}

}  // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file, bool create,
                         std::shared_ptr<LibraryInterrupt> interrupt)
    : db_(file, create, std::move(interrupt)) {
  // Set before the first read, which may already meet another program's lock. If anything below
  // throws, db_ is still destroyed and the connection closed.
  db_.set_busy_timeout(LIBRARY_BUSY_TIMEOUT_MS);
  const bool no_wal_index = read_without_wal_index_if_needed(db_, LIBRARY_BUSY_TIMEOUT_MS);
  // The reads are of one moment: another program may be creating the library meanwhile,
  // and its id, version and tables must not be seen half made.
  in_read_transaction(db_, "读取图库文件", [&] { check_is_library(); });
  // This and migrate() run only after check_is_library has accepted the file, so a file that is
  // not a library is refused before either of them works on it.
  choose_journal(db_, no_wal_index, LIBRARY_BUSY_TIMEOUT_MS);
  // A save's row must be on disk before its file is: every commit is synced.
  db_.exec("PRAGMA synchronous = FULL", "设置图库的同步方式");
  migrate();
}

// INDEXED BY makes the statement fail if pictures_entries is missing, where SQLite would otherwise
// quietly choose a slower plan.
std::vector<LibraryEntry> SqliteStore::all_entries(int64_t& mark) {
  // One read transaction: the mark and the rows are of the same moment.
  return in_read_transaction(db_, "读取图库", [&] {
    // The mark is where entries_changed_since goes on: if the highest change_seq is 41, the next
    // call asks for rows above 41. An empty table gives 0.
    mark = db_.query_int("SELECT coalesce(max(change_seq), 0) FROM pictures", "读取图库");
    // The count only sizes the vector, sparing it from growing step by step.
    const int64_t count = db_.query_int("SELECT count(*) FROM pictures", "读取图库");
    // Read from the covering index pictures_entries, in id order: a tenth of the table's
    // pages, and no sort.
    Statement rows(db_,
                   "SELECT id, fingerprint FROM pictures INDEXED BY pictures_entries ORDER BY id",
                   "读取图库");
    const EntryPositions at(rows);
    std::vector<LibraryEntry> entries;
    entries.reserve(static_cast<size_t>(count));
    while (rows.step()) entries.push_back(entry_from(rows, at));
    return entries;
  });
}

// Gives the rows written since `mark` and moves the mark past them: from 41, rows numbered 42 and
// 44 leave it at 44, and no rows leave it at 41. A row changed twice appears once, under its
// latest number. Deleted rows are not reported, as only rows still in the table can match.
std::vector<LibraryEntry> SqliteStore::entries_changed_since(int64_t& mark) {
  Statement rows(db_,
                 "SELECT id, fingerprint, change_seq FROM pictures "
                 "WHERE change_seq > ? ORDER BY change_seq",
                 "读取图库的新记录");
  rows.bind(1, mark);
  const EntryPositions at(rows);
  const int change_seq = rows.column("change_seq");
  std::vector<LibraryEntry> entries;
  while (rows.step()) {
    entries.push_back(entry_from(rows, at));
    mark = std::max(mark, rows.int_at(change_seq));
  }
  return entries;
}

std::optional<PictureRecord> SqliteStore::record(int64_t id) {
  // The text is built once and kept for the program's life; the statement itself is prepared anew
  // on each call.
  static const std::string SQL = "SELECT " + picture_column_list() + " FROM pictures WHERE id = ?";
  Statement row(db_, SQL.c_str(), "读取图库记录");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return record_from(row, picture_column_positions(row));
}

std::optional<int64_t> SqliteStore::state(int64_t id) {
  Statement row(db_, "SELECT state FROM pictures WHERE id = ?", "读取图库记录");
  // No row gives nothing, which callers can tell apart from a row whose state is 0.
  if (!row.bind(1, id).step()) return std::nullopt;
  return row.int_at(0);
}

std::vector<StoredPicture> SqliteStore::latest(size_t limit) {
  // Walks the table backwards from its last id and stops after `limit` rows: ordering by
  // saved_at would sort the whole table (seconds at 1,000,000 pictures).
  static const std::string SQL = select_stored("ORDER BY id DESC LIMIT ?");
  Statement rows(db_, SQL.c_str(), "读取最新的图片");
  // SQLite takes a negative LIMIT as no limit, so a size_t too large for int64_t is capped before
  // the cast instead of wrapping below zero.
  rows.bind(1, static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
  const StoredPositions at(rows);
  std::vector<StoredPicture> pictures;
  while (rows.step()) pictures.push_back(stored_from(rows, at));
  return pictures;
}

// Follows the order of `ids`: a repeated id gives its picture twice, and an id without a row is
// left out. The result can thus be shorter than `ids` and must not be matched to it by position.
std::vector<StoredPicture> SqliteStore::stored(const std::vector<int64_t>& ids) {
  static const std::string SQL = select_stored("WHERE id = ?");
  Statement row(db_, SQL.c_str(), "读取图库记录");
  const StoredPositions at(row);
  std::vector<StoredPicture> pictures;
  for (const int64_t id : ids) {
    if (row.bind(1, id).step()) pictures.push_back(stored_from(row, at));
    // Needed after a miss as well as a hit: SQLite refuses to bind to a statement that has been
    // stepped and not reset.
    row.reset();
  }
  return pictures;
}

std::vector<std::string> SqliteStore::own_paths() {
  Statement rows(db_, "SELECT path FROM pictures", "读取图库");
  // Columns are looked up by name before the first step, so the order in the SELECT may change
  // freely. The loop copies each path, because the next step invalidates the view.
  const int path = rows.column("path");
  std::vector<std::string> paths;
  while (rows.step()) paths.emplace_back(rows.text_at(path));
  return paths;
}

std::vector<RowSizes> SqliteStore::own_sizes() {
  Statement rows(db_, "SELECT id, path, width, height, png_bytes FROM pictures ORDER BY id",
                 "检查图库");
  const int id = rows.column("id");
  const int path = rows.column("path");
  const int width = rows.column("width");
  const int height = rows.column("height");
  const int png_bytes = rows.column("png_bytes");
  std::vector<RowSizes> sizes;
  while (rows.step()) {
    sizes.push_back({rows.int_at(id), std::string(rows.text_at(path)), rows.int_at(width),
                     rows.int_at(height), rows.int_at(png_bytes)});
  }
  return sizes;
}

std::vector<PendingRow> SqliteStore::own_pending() {
  // Without an ORDER BY, the order of these rows is not fixed.
  Statement rows(db_, "SELECT id, path, state FROM pictures WHERE state != 0", "读取图库");
  const int id = rows.column("id");
  const int path = rows.column("path");
  const int state = rows.column("state");
  std::vector<PendingRow> pending;
  while (rows.step())
    pending.push_back({rows.int_at(id), std::string(rows.text_at(path)), rows.int_at(state)});
  return pending;
}

LibraryTotals SqliteStore::totals() {
  Statement totals(
      db_, "SELECT count(*) AS pictures, coalesce(sum(png_bytes), 0) AS bytes FROM pictures",
      "统计图库");
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so the result
  // needs no check. There sum() is NULL, which coalesce turns into 0.
  totals.step();
  return {totals.int_at(totals.column("pictures")), totals.int_at(totals.column("bytes"))};
}

LibraryStats SqliteStore::stats() {
  LibraryStats stats;
  const LibraryTotals all = totals();
  stats.pictures = all.pictures;
  stats.bytes = all.bytes;
  // The first ten characters of saved_at are the group's name; for stamps that begin YYYY-MM-DD
  // that is the day, and sorting by name is sorting by date.
  stats.per_day = read_groups(db_,
                              "SELECT substr(saved_at, 1, 10) AS name, count(*) AS pictures, "
                              "sum(png_bytes) AS bytes FROM pictures GROUP BY 1 ORDER BY 1");
  // Column 2 is the count: prompts with 5, 9 and 9 pictures come out as 9, 9, 5, the two equal
  // ones ordered by their text.
  stats.per_prompt =
      read_groups(db_,
                  "SELECT prompt AS name, count(*) AS pictures, sum(png_bytes) AS bytes "
                  "FROM pictures GROUP BY prompt ORDER BY 2 DESC, 1");
  return stats;
}

std::vector<StoredPicture> SqliteStore::find(std::string_view text) {
  // The condition's form depends on `text`, so this SQL cannot be kept in a static like the
  // others, and bind_prompt must be given the same text. The id settles the order of rows saved at
  // the same stamp.
  const std::string sql =
      select_stored("WHERE " + prompt_condition(text) + " ORDER BY saved_at DESC, id DESC");
  Statement rows(db_, sql.c_str(), "查找图片");
  bind_prompt(rows, text);
  const StoredPositions at(rows);
  std::vector<StoredPicture> pictures;
  while (rows.step()) pictures.push_back(stored_from(rows, at));
  return pictures;
}

void SqliteStore::begin_write() {
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not halfway
  // through. A plain BEGIN that reads first can fail as busy when it turns to writing, without any
  // wait. Holding the lock also keeps what the transaction reads true until it commits.
  db_.exec("BEGIN IMMEDIATE", "锁定图库以写入");
}

// A COMMIT that fails, for example as busy, can leave the transaction open; the caller then has to
// call rollback().
void SqliteStore::commit() {
  db_.exec("COMMIT", "写入图库");
}

void SqliteStore::rollback() noexcept {
  // Bypasses db_.exec, which throws once interrupted, while this must work after an interrupt and
  // may not throw. With no transaction open, SQLite's error is simply dropped.
  sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<int64_t> SqliteStore::insert(const PictureRecord& picture, const std::string& stamp,
                                           RowState state) {
  // The stamp as ?1 and the state as ?2; the record's columns after them.
  constexpr int FIRST_RECORD_PLACEHOLDER = 3;
  // ?1 fills both saved_at and updated_at, so a new row starts with the two equal. change_seq
  // becomes one more than the table's highest: 42 after 41, and 1 in an empty table.
  static const std::string SQL =
      "INSERT OR IGNORE INTO pictures (saved_at, updated_at, state, change_seq, " +
      picture_column_list() + ") VALUES (?1, ?1, ?2, " NEXT_CHANGE_SEQ ", " +
      picture_column_placeholders('?', FIRST_RECORD_PLACEHOLDER) + ")";
  Statement insert(db_, SQL.c_str(), "记录图片");
  insert.bind(1, stamp).bind(2, static_cast<int64_t>(state));
  bind_record(insert, picture, FIRST_RECORD_PLACEHOLDER);
  insert.run();
  // OR IGNORE skips a row that breaks a uniqueness rule without reporting an error, so the change
  // count is the only sign of it. It must be checked first: after a skipped insert,
  // sqlite3_last_insert_rowid still gives the id of an earlier one.
  if (sqlite3_changes(db_.get()) == 0) return std::nullopt;
  return sqlite3_last_insert_rowid(db_.get());
}

std::optional<int64_t> SqliteStore::own_id(const std::string& path) {
  Statement row(db_, "SELECT id FROM pictures WHERE path = ?", "查找图库中的路径");
  if (!row.bind(1, path).step()) return std::nullopt;
  return row.int_at(0);
}

// Every row of this store is the folder's own and taken_over_paths() is empty, so no id can be
// valid here and the call throws.
std::optional<int64_t> SqliteStore::insert_taking_over(const PictureRecord&, const std::string&,
                                                       int64_t id) {
  throw LibraryError("图库文件中没有别处的图片可以取代（编号 " + std::to_string(id) + "）：" +
                     name());
}

// False means that no row has the id, or that a constraint on the new path made SQLite skip the
// update; the row then keeps its old path. change_seq stays as it is, since entries hold only id
// and fingerprint and a new path alters neither.
bool SqliteStore::set_path(int64_t id, const std::string& path) {
  Statement rename(db_, "UPDATE OR IGNORE pictures SET path = ? WHERE id = ?",
                   "记录图片的新文件名");
  rename.bind(1, path).bind(2, id).run();
  return sqlite3_changes(db_.get()) != 0;
}

// Records the larger copy's sizes and confirmation and sets kUpgrading; mark_written later sets
// the final state. An empty source_url becomes NULL through nullif, and coalesce then keeps the
// stored address; any other value replaces it. Path, prompt, fingerprint and saved_at are
// untouched.
bool SqliteStore::mark_upgrading(int64_t id, const PictureRecord& picture,
                                 const std::string& stamp) {
  Statement update(db_,
                   "UPDATE pictures SET confirmation = ?, width = ?, height = ?, png_bytes = ?, "
                   "updated_at = ?, state = ?, source_url = coalesce(nullif(?, ''), source_url), "
                   "change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                   "记录更大的副本");
  update.bind_blob(1, picture.confirmation).bind(2, picture.width).bind(3, picture.height);
  update.bind(4, picture.png_bytes).bind(5, stamp).bind(6, kUpgrading);
  update.bind(7, picture.source_url).bind(8, id).run();
  return sqlite3_changes(db_.get()) != 0;
}

// Takes a new change_seq, so entries_changed_since reports the row again to those who had already
// read it. An id without a row changes nothing and raises no error.
void SqliteStore::mark_written(int64_t id) {
  Statement done(db_,
                 "UPDATE pictures SET state = ?, change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                 "记录图片已保存");
  done.bind(1, kWritten).bind(2, id).run();
}

// Sets the state and the given sizes in one UPDATE, so no reader sees the row as written with its
// old sizes. updated_at is left alone.
void SqliteStore::adopt(int64_t id, int64_t width, int64_t height, int64_t png_bytes) {
  Statement adopt(db_,
                  "UPDATE pictures SET state = ?, width = ?, height = ?, png_bytes = ?, "
                  "change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                  "修复图库记录");
  adopt.bind(1, kWritten).bind(2, width).bind(3, height).bind(4, png_bytes).bind(5, id).run();
}

// Unlike mark_written and adopt, leaves change_seq alone: the row is not reported as changed to
// those who follow entries_changed_since.
void SqliteStore::settle_written(int64_t id) {
  Statement keep(db_, "UPDATE pictures SET state = ? WHERE id = ?", "修复图库记录");
  keep.bind(1, kWritten).bind(2, id).run();
}

// False when no row had the id, so removing twice does no harm. The deletion leaves no trace in
// change_seq; a reader that holds the entry learns of it only by reading the rows again.
bool SqliteStore::remove(int64_t id) {
  Statement remove(db_, "DELETE FROM pictures WHERE id = ?", "删除图库记录");
  remove.bind(1, id).run();
  return sqlite3_changes(db_.get()) != 0;
}

bool SqliteStore::replaced() {
  // Asks SQLite whether the open file was renamed, moved or deleted since it was opened. After
  // that the connection still works on the old file, while the path may lead to another one or to
  // none.
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;  // a file system that cannot tell: taken as in place
  }
  return moved != 0;
}

// Takes the place of the wait set in the constructor for all later statements of this store.
void SqliteStore::test_set_busy_timeout(int milliseconds) {
  db_.set_busy_timeout(milliseconds);
}

#undef NEXT_CHANGE_SEQ

}  // namespace marlowen
