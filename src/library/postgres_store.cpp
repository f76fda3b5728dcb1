// The rows of a shared library, in PostgreSQL's SQL.
#include "library/postgres_store.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <variant>

#include "common/computer_id.h"
#include "common/folder_walk.h"
#include "library/folder_files.h"
#include "library/picture_columns.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// The key of the advisory lock that serialises the writes of every program sharing the
// database: the library's application id.
constexpr int64_t WRITE_LOCK_KEY = LIBRARY_APPLICATION_ID;
// The first key of the session advisory lock by which a program claims its place (the
// second is a hash of the place): the library's application id, in the key space of two
// 32-bit keys, apart from WRITE_LOCK_KEY's.
constexpr int64_t PLACE_LOCK_CLASS = LIBRARY_APPLICATION_ID;
// Rows read per statement when all the entries are read: a million rows' text at once
// would cost libpq about a hundred megabytes.
constexpr int64_t ENTRIES_PER_READ = 50000;

// The next value of change_seq, as an SQL expression (evaluated inside the locked write).
#define NEXT_CHANGE_SEQ "(SELECT coalesce(max(change_seq), 0) + 1 FROM pictures)"
// The condition that a row is this place's, with the computer's id and folder as $1 and $2.
#define OWN_ROW "computer_id = $1 AND folder = $2"
// The place lock's keys, with PLACE_LOCK_CLASS, the computer's id and folder as $1 to $3.
#define PLACE_LOCK "$1::int, hashtext($2 || '/' || $3)"

// This computer's name, as rows record it; "localhost" when the system has none.
std::string this_computer() {
  // One byte is held back so the text stays zero-terminated: gethostname need not terminate a name
  // it had to cut short, but the last byte of the zeroed array is never written.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

// This computer's id, as rows record it. Throws LibraryError when it cannot be found.
std::string this_computer_id() {
  // The filesystem error becomes a LibraryError, so a failure here reaches the constructor's
  // caller in the same type as a failed connection.
  try {
    return computer_id();
  } catch (const fs::filesystem_error& e) {
    throw LibraryError("无法确定本机的编号（" + std::string(MACHINE_ID_FILE) +
                       " 不可用，也无法在配置文件夹中保存一个）：" + e.code().message());
  }
}

// `folder` absolute and without a trailing separator, as rows record it.
std::string absolute_folder(const fs::path& folder) {
  // lexically_normal works on the text alone and follows no links: "/a/b/../c/" becomes "/a/c/"
  // and then "/a/c", while "/" survives the size check. Rows are matched on this exact text, so
  // one folder reached by two spellings through a link counts as two places.
  std::string text = fs::absolute(folder).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// "SELECT" the record's columns, the row's place, its id and saved_at "FROM pictures", then
// `rest`.
std::string select_stored(std::string_view rest) {
  return "SELECT " + picture_column_list() +
         ", computer_id, computer, folder, id, saved_at FROM pictures " + std::string(rest);
}

// Adds the record's columns of `picture` to `params`, in the table's order.
void add_record(PgParams& params, const PictureRecord& picture) {
  // insert_row binds these values by position, so their order has to stay that of
  // picture_column_list(); both follow the table's order.
  for (const PictureColumn& column : PICTURE_COLUMNS) {
    std::visit(PictureColumnCases{
                   [&](const TextColumn& c) { params.add(picture.*c.member); },
                   [&](const BytesColumn& c) { params.add_bytes(picture.*c.member); },
                   [&](const IntegerColumn& c) { params.add(picture.*c.member); },
                   [&](const FingerprintColumn& c) { params.add((picture.*c.member).hex()); },
               },
               column.kind);
  }
}

// An unreadable fingerprint stops the whole read here, whereas record_from() puts a default
// Fingerprint in its place.
LibraryEntry entry_from(const PgResult& rows, int row, const EntryPositions& at) {
  const std::string_view text = rows.text(row, at.fingerprint);
  const std::optional<Fingerprint> fingerprint = Fingerprint::parse(text);
  if (!fingerprint) throw LibraryError("图库中有无效的指纹：" + std::string(text));
  return {rows.integer(row, at.id), *fingerprint};
}

// Reads by position, so the statement must select the group's text, its count and its sum of bytes
// in that order.
std::vector<LibraryStats::Group> read_groups(const PgResult& rows) {
  std::vector<LibraryStats::Group> groups;
  for (int row = 0; row < rows.rows(); ++row) {
    groups.push_back({std::string(rows.text(row, 0)), rows.integer(row, 1), rows.integer(row, 2)});
  }
  return groups;
}

}  // namespace

// The computer's id and the folder settled here form the place that own rows are matched on for as
// long as the object lives.
PostgresStore::PostgresStore(const std::string& conninfo, const fs::path& folder, bool create,
                             std::shared_ptr<LibraryInterrupt> interrupt)
    : connection_(conninfo, std::move(interrupt)),
      computer_(this_computer()),
      computer_id_(this_computer_id()),
      folder_(absolute_folder(folder)) {
  check_and_migrate(create);
  make_prompt_index();
}

// On empty `params` the place becomes $1 and $2, as OWN_ROW expects. claim_place() adds the lock
// class first, which moves the place to $2 and $3 for PLACE_LOCK. Further values chained on the
// returned reference take the numbers after it.
PgParams& PostgresStore::with_place(PgParams& params) const {
  return params.add(computer_id_).add(folder_);
}

// The columns that select_stored() asks for, found by name once per result and reused for each
// row. A column added to that list needs no renumbering here.
struct PostgresStore::StoredPositions {
  explicit StoredPositions(const PgResult& rows)
      : record(picture_column_positions(rows)),
        computer_id(rows.column("computer_id")),
        computer(rows.column("computer")),
        folder(rows.column("folder")),
        id(rows.column("id")),
        saved_at(rows.column("saved_at")) {}
  PictureColumnPositions record;
  int computer_id;
  int computer;
  int folder;
  int id;
  int saved_at;
};

PictureRecord PostgresStore::record_from(const PgResult& rows, int row,
                                         const StoredPositions& at) const {
  PictureRecord record;
  for (size_t i = 0; i < PICTURE_COLUMN_COUNT; ++i) {
    // at.record runs parallel to PICTURE_COLUMNS: entry i is the result column that holds the
    // table's i-th record column.
    const int column = at.record[i];
    std::visit(PictureColumnCases{
                   [&](const TextColumn& c) { record.*c.member = rows.text(row, column); },
                   [&](const BytesColumn& c) { record.*c.member = rows.bytes(row, column); },
                   [&](const IntegerColumn& c) { record.*c.member = rows.integer(row, column); },
                   [&](const FingerprintColumn& c) {
                     // Text that does not parse gives a default Fingerprint, so one bad value does
                     // not keep the rest of the record from being read.
                     record.*c.member =
                         Fingerprint::parse(rows.text(row, column)).value_or(Fingerprint());
                   },
               },
               PICTURE_COLUMNS[i].kind);
  }
  // The id decides whose row it is, not the computer's name, so a renamed computer still
  // recognises its rows. For its own rows the elsewhere fields are left untouched.
  const std::string_view folder = rows.text(row, at.folder);
  if (rows.text(row, at.computer_id) != computer_id_ || folder != folder_) {
    record.elsewhere_computer = rows.text(row, at.computer);
    record.elsewhere_folder = folder;
  }
  return record;
}

StoredPicture PostgresStore::stored_from(const PgResult& rows, int row,
                                         const StoredPositions& at) const {
  return {rows.integer(row, at.id), record_from(rows, row, at),
          std::string(rows.text(row, at.saved_at))};
}

// `sql` must come from select_stored(), since the positions are looked up even when there are no
// rows and a column that is absent throws.
std::vector<StoredPicture> PostgresStore::read_stored(const char* sql, const PgParams& params,
                                                      const char* doing) {
  const PgResult rows = connection_.run(sql, params, doing);
  const StoredPositions at(rows);
  std::vector<StoredPicture> pictures;
  for (int row = 0; row < rows.rows(); ++row) pictures.push_back(stored_from(rows, row, at));
  return pictures;
}

// Runs a transaction of its own, so it must not be called between begin_write() and commit(): the
// COMMIT or ROLLBACK here would end the caller's write.
std::vector<LibraryEntry> PostgresStore::all_entries(int64_t& mark) {
  // One snapshot: the mark and the rows are of the same moment.
  connection_.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "读取图库");
  try {
    const int64_t latest =
        connection_.query_int("SELECT coalesce(max(change_seq), 0) FROM pictures", {}, "读取图库");
    std::vector<LibraryEntry> entries;
    // Pages by id rather than by offset, so each statement starts right after the last id read.
    // With 120000 rows the pages hold 50000, 50000 and 20000, and the short one ends the loop;
    // with exactly 50000, a second, empty page does. back() is reached after a full page, so
    // `entries` is not empty there.
    for (int64_t after = 0;;) {
      const PgResult rows =
          connection_.run("SELECT id, fingerprint FROM pictures WHERE id > $1 ORDER BY id LIMIT $2",
                          PgParams().add(after).add(ENTRIES_PER_READ), "读取图库");
      const EntryPositions at(rows);
      for (int row = 0; row < rows.rows(); ++row) entries.push_back(entry_from(rows, row, at));
      if (rows.rows() < ENTRIES_PER_READ) break;
      after = entries.back().id;
    }
    connection_.run("COMMIT", "读取图库");
    // Set after the COMMIT has succeeded, so a read that fails leaves the caller's mark as it was.
    mark = latest;
    return entries;
  } catch (...) {
    rollback();
    throw;
  }
}

// Finds rows whose change_seq was raised above `mark`, by an insert, mark_upgrading(),
// mark_written() or adopt(). Removed rows cannot appear, and set_path() and settle_written() leave
// change_seq alone, so a new path or a settled state is not reported here.
std::vector<LibraryEntry> PostgresStore::entries_changed_since(int64_t& mark) {
  const PgResult rows = connection_.run(
      "SELECT id, fingerprint, change_seq FROM pictures WHERE change_seq > $1 ORDER BY change_seq",
      PgParams().add(mark), "读取图库的新记录");
  const EntryPositions at(rows);
  const int change_seq = rows.column("change_seq");
  std::vector<LibraryEntry> entries;
  for (int row = 0; row < rows.rows(); ++row) {
    entries.push_back(entry_from(rows, row, at));
    // With mark 7 and rows numbered 8 and 9, the mark ends at 9; without rows it stays at 7.
    mark = std::max(mark, rows.integer(row, change_seq));
  }
  return entries;
}

// Looks the id up whatever place the row belongs to; record_from() fills the elsewhere fields when
// it is another's.
std::optional<PictureRecord> PostgresStore::record(int64_t id) {
  static const std::string SQL = select_stored("WHERE id = $1");
  const PgResult rows = connection_.run(SQL.c_str(), PgParams().add(id), "读取图库记录");
  if (rows.rows() == 0) return std::nullopt;
  return record_from(rows, 0, StoredPositions(rows));
}

std::optional<int64_t> PostgresStore::state(int64_t id) {
  const PgResult rows = connection_.run("SELECT state FROM pictures WHERE id = $1",
                                        PgParams().add(id), "读取图库记录");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

std::vector<StoredPicture> PostgresStore::latest(size_t limit) {
  PgParams params;
  // A size_t above the largest int64_t would turn negative in the cast, and PostgreSQL refuses a
  // negative LIMIT, so "no limit" values are cut to that maximum first.
  with_place(params).add(
      static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
  static const std::string SQL = select_stored("WHERE " OWN_ROW " ORDER BY id DESC LIMIT $3");
  return read_stored(SQL.c_str(), params, "读取最新的图片");
}

// One statement per id keeps the pictures in the order of `ids`. An id without a row is skipped
// and a repeated id gives its picture again, so match results by their id, not by index.
std::vector<StoredPicture> PostgresStore::stored(const std::vector<int64_t>& ids) {
  static const std::string SQL = select_stored("WHERE id = $1");
  std::vector<StoredPicture> pictures;
  for (const int64_t id : ids) {
    for (StoredPicture& picture : read_stored(SQL.c_str(), PgParams().add(id), "读取图库记录")) {
      pictures.push_back(std::move(picture));
    }
  }
  return pictures;
}

// `sql` must use $1 and $2 for the place, as OWN_ROW does, and select the wanted text as its first
// column.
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
    // The values are filled in by position, so the SELECT list and the members of RowSizes have to
    // change together.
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

// sum() over no rows is null, which would not read as an integer; coalesce makes an empty library
// count as 0 bytes.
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
  // The day is the first ten characters of saved_at, and GROUP BY 1 refers to that expression.
  stats.per_day = read_groups(
      connection_.run("SELECT substr(saved_at, 1, 10), count(*), sum(png_bytes) FROM pictures "
                      "GROUP BY 1 ORDER BY 1",
                      "统计图库"));
  // Prompts with the most pictures come first. Equal counts are ordered by COLLATE "C", which
  // compares bytes and so does not depend on the database's locale.
  stats.per_prompt =
      read_groups(connection_.run("SELECT prompt, count(*), sum(png_bytes) FROM pictures "
                                  "GROUP BY prompt ORDER BY 2 DESC, prompt COLLATE \"C\"",
                                  "统计图库"));
  return stats;
}

// LIKE distinguishes upper and lower case. The id settles the order of pictures that share a
// saved_at.
std::vector<StoredPicture> PostgresStore::find(std::string_view text) {
  static const std::string SQL =
      select_stored("WHERE prompt LIKE $1 ORDER BY saved_at DESC, id DESC");
  return read_stored(SQL.c_str(), PgParams().add(like_pattern(text)), "查找图片");
}

// The lock is taken before any change_seq is worked out, so two writers cannot read the same
// maximum and hand out the same number. Under READ COMMITTED, PostgreSQL's default, each statement
// after the wait sees what the previous holder committed.
void PostgresStore::begin_write() {
  connection_.run("BEGIN", "锁定图库以写入");
  try {
    // A transaction-level lock: the server releases it at COMMIT or ROLLBACK, so no path has to
    // unlock it. The wait is bounded by the connection's lock_timeout.
    connection_.run("SELECT pg_advisory_xact_lock($1)", PgParams().add(WRITE_LOCK_KEY),
                    "锁定图库以写入");
  } catch (...) {
    rollback();
    throw;
  }
  // Set last, so in_write() joins a transaction only once it holds the lock.
  in_write_ = true;
}

void PostgresStore::commit() {
  // A transaction that a failed statement aborted answers COMMIT with ROLLBACK.
  const PgResult result = connection_.run("COMMIT", "写入图库");
  // Cleared before the tag is checked, because the transaction has ended either way. If the COMMIT
  // itself throws, the flag stays set until rollback() clears it.
  in_write_ = false;
  if (result.command() != "COMMIT") throw LibraryError("写入图库：" + name() + "：事务已中止");
}

// Called from catch blocks, so it must not throw over the error being passed on. A ROLLBACK with
// no transaction open, as after a COMMIT that the server answered with ROLLBACK, draws just a
// warning.
void PostgresStore::rollback() noexcept {
  in_write_ = false;
  try {
    connection_.run("ROLLBACK", "撤销图库写入");
  } catch (const LibraryError&) {
    // A connection that is gone has ended its transaction with it.
  }
}

// Runs `write` inside the caller's transaction when begin_write() opened one, and otherwise in a
// transaction of its own. In the first case nothing is committed or rolled back here: an exception
// goes to the caller, who must call rollback(), since PostgreSQL refuses further statements after
// a failed one.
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

// Callers pair this with RETURNING, so the number of rows tells whether anything was written.
PgResult PostgresStore::write_step(const char* sql, const PgParams& params, const char* doing) {
  // PgResult has no default constructor, hence the optional. Its rows are held by libpq in this
  // process and stay readable after the commit.
  std::optional<PgResult> result;
  in_write([&] { result.emplace(connection_.run(sql, params, doing)); });
  return std::move(*result);
}

// Returns nothing when this place already has a row with the same path: ON CONFLICT DO NOTHING
// leaves that row unchanged and RETURNING then yields no id.
std::optional<int64_t> PostgresStore::insert_row(const PictureRecord& picture,
                                                 const std::string& stamp, RowState state,
                                                 int64_t takes_over) {
  // The place as $1 and $2, then the computer's name, the stamp, the state and the row
  // taken over; the record's columns after them.
  constexpr int FIRST_RECORD_PARAMETER = 7;
  // $4 is used twice, so saved_at and updated_at start out equal. Six values come before the
  // record's, whose placeholders therefore begin at $7; a new fixed column must move
  // FIRST_RECORD_PARAMETER too.
  static const std::string SQL =
      "INSERT INTO pictures (computer_id, folder, computer, saved_at, updated_at, state, "
      "takes_over, change_seq, " +
      picture_column_list() + ") VALUES ($1, $2, $3, $4, $4, $5, $6, " NEXT_CHANGE_SEQ ", " +
      picture_column_placeholders('$', FIRST_RECORD_PARAMETER) +
      ") ON CONFLICT (computer_id, folder, path) DO NOTHING RETURNING id";
  PgParams params;
  with_place(params).add(computer_).add(stamp).add(static_cast<int64_t>(state)).add(takes_over);
  add_record(params, picture);
  const PgResult rows = write_step(SQL.c_str(), params, "记录图片");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

std::optional<int64_t> PostgresStore::insert(const PictureRecord& picture, const std::string& stamp,
                                             RowState state) {
  // A takes_over of 0 stands for no row taken over, the value mark_written() and adopt() also
  // reset it to.
  return insert_row(picture, stamp, state, 0);
}

std::optional<int64_t> PostgresStore::insert_taking_over(const PictureRecord& picture,
                                                         const std::string& stamp, int64_t id) {
  // Both rows exist from here until mark_written() or adopt() completes the take-over, so the
  // older copy stays recorded while the new one is being saved.
  return insert_row(picture, stamp, kSaving, id);
}

std::optional<int64_t> PostgresStore::own_id(const std::string& path) {
  PgParams params;
  const PgResult rows = connection_.run("SELECT id FROM pictures WHERE " OWN_ROW " AND path = $3",
                                        with_place(params).add(path), "查找图库中的路径");
  if (rows.rows() == 0) return std::nullopt;
  return rows.integer(0, 0);
}

// False when the id has no row or when a row of this place already has `path`. The row itself
// counts too, so setting the path it already has also gives false.
bool PostgresStore::set_path(int64_t id, const std::string& path) {
  PgParams params;
  with_place(params).add(path).add(id);
  return write_step(
             "UPDATE pictures SET path = $3 WHERE id = $4 AND NOT EXISTS "
             "(SELECT 1 FROM pictures WHERE " OWN_ROW " AND path = $3) RETURNING id",
             params, "记录图片的新文件名")
             .rows() != 0;
}

// Overwrites the row with the larger copy's details but leaves saved_at, prompt and path. An empty
// source_url becomes null through nullif, and coalesce then keeps the address already stored.
// False when the id has no row.
bool PostgresStore::mark_upgrading(int64_t id, const PictureRecord& picture,
                                   const std::string& stamp) {
  PgParams params;
  params.add(id).add_bytes(picture.confirmation).add(picture.width).add(picture.height);
  params.add(picture.png_bytes).add(stamp).add(kUpgrading).add(picture.source_url);
  return write_step(
             "UPDATE pictures SET confirmation = $2, width = $3, height = $4, png_bytes = $5, "
             "updated_at = $6, state = $7, source_url = coalesce(nullif($8::text, ''), "
             "source_url), "
             "change_seq = " NEXT_CHANGE_SEQ " WHERE id = $1 RETURNING id",
             params, "记录更大的副本")
             .rows() != 0;
}

// Must run inside in_write(), before takes_over is reset, as all three statements find the older
// row through it. If row 42 takes over row 17, the file of 17 is noted in taken_over_files, 42
// receives its prompt, tab, round and saved_at, and 17 is deleted. With takes_over 0 and no row of
// that id, the statements change nothing.
void PostgresStore::complete_take_over(int64_t id) {
  const PgParams params = PgParams().add(id);
  // The older row may be another computer's, so its own place is recorded with the file;
  // taken_over_paths() then lists it for the program at that place.
  connection_.run(
      "INSERT INTO taken_over_files (computer_id, computer, folder, path, taken_at, by_computer, "
      "by_folder) SELECT taken.computer_id, taken.computer, taken.folder, taken.path, "
      "copy.updated_at, copy.computer, copy.folder FROM pictures copy "
      "JOIN pictures taken ON taken.id = copy.takes_over "
      "WHERE copy.id = $1 ON CONFLICT DO NOTHING",
      params, "记录更大的副本");
  // As with every larger copy, the row keeps the provenance of the picture's first save,
  // but the address of the copy it keeps.
  connection_.run(
      "UPDATE pictures copy SET prompt = taken.prompt, tab = taken.tab, round = taken.round, "
      "saved_at = taken.saved_at FROM pictures taken "
      "WHERE copy.id = $1 AND taken.id = copy.takes_over",
      params, "记录更大的副本");
  // Comes last, because the two statements above read the older row.
  connection_.run("DELETE FROM pictures WHERE id = (SELECT takes_over FROM pictures WHERE id = $1)",
                  params, "记录更大的副本");
}

// The take-over and the new state are committed together, so other programs see either both rows
// as before or the finished one alone.
void PostgresStore::mark_written(int64_t id) {
  in_write([&] {
    complete_take_over(id);
    connection_.run("UPDATE pictures SET state = $2, takes_over = 0, change_seq = " NEXT_CHANGE_SEQ
                    " WHERE id = $1",
                    PgParams().add(id).add(kWritten), "记录图片已保存");
  });
}

// Does what mark_written() does and also replaces the recorded sizes with those the caller passes.
void PostgresStore::adopt(int64_t id, int64_t width, int64_t height, int64_t png_bytes) {
  in_write([&] {
    complete_take_over(id);
    connection_.run(
        "UPDATE pictures SET state = $5, takes_over = 0, width = $2, height = $3, png_bytes = $4, "
        "change_seq = " NEXT_CHANGE_SEQ " WHERE id = $1",
        PgParams().add(id).add(width).add(height).add(png_bytes).add(kWritten), "修复图库记录");
  });
}

// Changes the state alone: takes_over is kept and change_seq is not raised. As it numbers no
// change, it runs without taking the write lock.
void PostgresStore::settle_written(int64_t id) {
  connection_.run("UPDATE pictures SET state = $2 WHERE id = $1", PgParams().add(id).add(kWritten),
                  "修复图库记录");
}

bool PostgresStore::remove(int64_t id) {
  return write_step("DELETE FROM pictures WHERE id = $1 RETURNING id", PgParams().add(id),
                    "删除图库记录")
             .rows() != 0;
}

// Claims the place for the life of the connection, since session locks outlast transactions. The
// ::int cast turns the server's true or false into the 1 or 0 that query_int() can read.
void PostgresStore::claim_place(bool alone) {
  PgParams params;
  with_place(params.add(PLACE_LOCK_CLASS));
  const char* const doing = "锁定本机在图库中的位置";
  // A program that is not alone in the folder joins the claim of the first one; the first
  // claims the place alone for a moment, which a claim of another computer prevents.
  const char* const claim = alone ? "SELECT pg_try_advisory_lock(" PLACE_LOCK ")::int"
                                  : "SELECT pg_try_advisory_lock_shared(" PLACE_LOCK ")::int";
  // The shared lock of a running program blocks the exclusive attempt of one that believes itself
  // alone, which is how two computers with the same id are noticed. Without `alone`, the attempt
  // fails just while another session holds the lock exclusively.
  if (connection_.query_int(claim, params, doing) == 0) {
    throw LibraryError("共享图库中，本机的输出文件夹 " + folder_ +
                       " 正由另一台电脑上的程序使用：两台电脑的本机编号相同（" + MACHINE_ID_FILE +
                       "，多见于由同一系统映像复制的电脑）。请在其中一台上重新生成本机编号"
                       "（sudo rm " +
                       MACHINE_ID_FILE + " && sudo systemd-machine-id-setup）后再试：" + name());
  }
  if (!alone) return;
  // The shared lock is taken before the exclusive one is given up, so there is no moment at which
  // another computer could claim the place. A session's own locks do not conflict with each other.
  connection_.run("SELECT pg_advisory_lock_shared(" PLACE_LOCK ")", params, doing);
  connection_.run("SELECT pg_advisory_unlock(" PLACE_LOCK ")", params, doing);
  // Rows under the earlier id are renumbered first, so the check for paths this place already has,
  // in the next step, counts them.
  take_in_rows_with_earlier_id();
  take_in_rows_without_id();
}

void PostgresStore::take_in_rows_without_id() {
  const char* const doing = "接管本机以前的图库记录";
  PgParams params;
  with_place(params).add(computer_);
  FileDescriptor folder;
  try {
    // Opened before the write begins, so a folder that cannot be opened costs no wait for the
    // write lock.
    folder = open_folder_path(folder_);
  } catch (const fs::filesystem_error&) {
    return;  // no file can be found present: nothing is taken in
  }
  in_write([&] {
    for (const char* table : {"pictures", "taken_over_files"}) {
      // Paths already recorded under the current id are left out, because giving a second
      // `pictures` row the same id, folder and path would break their uniqueness and abort the
      // whole write. Table names are joined into the text since SQL parameters cannot stand for
      // them.
      const std::string candidates =
          std::string("SELECT old.path FROM ") + table +
          " old WHERE old.computer_id = '' AND old.folder = $2 AND old.computer = $3 AND NOT "
          "EXISTS (SELECT 1 FROM " +
          table +
          " mine WHERE mine.computer_id = $1 AND mine.folder = $2 AND mine.path = old.path)";
      const PgResult rows = connection_.run(candidates.c_str(), params, doing);
      const std::string take = std::string("UPDATE ") + table +
                               " SET computer_id = $1 WHERE computer_id = '' AND folder = $2 AND "
                               "computer = $3 AND path = $4";
      for (int row = 0; row < rows.rows(); ++row) {
        const std::string path(rows.text(row, 0));
        // A computer's name and folder can be the same on two computers, for instance when both
        // are called "localhost", so a row is taken in only if its file is present in this folder.
        if (row_file_state(folder.get(), folder_, path) != RowFileState::kPresent) continue;
        // A fresh copy for each row keeps the path at $4; adding to `params` itself would push the
        // next path to $5.
        PgParams one = params;
        connection_.run(take.c_str(), one.add(path), doing);
      }
    }
  });
}

// Moves the rows of all folders recorded under the earlier id, not just this one's, in one
// transaction, so the tables cannot end up split between two ids.
void PostgresStore::take_in_rows_with_earlier_id() {
  const std::string earlier = earlier_computer_id();
  if (earlier == computer_id_) return;
  const char* const doing = "更新本机在图库中的编号";
  const PgParams params = PgParams().add(computer_id_).add(earlier);
  in_write([&] {
    for (const char* table : {"pictures", "taken_over_files", "plan_claims"}) {
      const std::string sql =
          std::string("UPDATE ") + table + " SET computer_id = $1 WHERE computer_id = $2";
      connection_.run(sql.c_str(), params, doing);
    }
  });
}

// The rows that take_in_rows_without_id() left behind: same computer name and folder, but still
// without an id. The folder is $1 here, as the place's id plays no part.
std::vector<std::string> PostgresStore::rows_not_taken_in() {
  const PgResult rows = connection_.run(
      "SELECT path FROM pictures WHERE computer_id = '' AND folder = $1 AND computer = $2 "
      "ORDER BY path",
      PgParams().add(folder_).add(computer_), "读取图库记录");
  std::vector<std::string> paths;
  for (int row = 0; row < rows.rows(); ++row) paths.emplace_back(rows.text(row, 0));
  return paths;
}

void PostgresStore::test_set_busy_timeout(int milliseconds) {
  connection_.run("SELECT set_config('lock_timeout', $1, false)",
                  PgParams().add(static_cast<int64_t>(milliseconds)), "设置图库数据库的连接");
}

#undef NEXT_CHANGE_SEQ
#undef OWN_ROW
#undef PLACE_LOCK

}  // namespace marlowen
