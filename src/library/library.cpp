#include "library/library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/journal.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

// Values of the `state` column.
enum RowState : int64_t {
  kWritten = 0,    // the file holds the row's picture
  kSaving = 1,     // a new file is being written
  kUpgrading = 2,  // a larger copy is replacing the file
};

// The schema steps: MIGRATIONS[v] brings a version-v file to version v + 1. Version 0 is
// an empty database.
constexpr const char* MIGRATIONS[] = {
    R"sql(
CREATE TABLE pictures (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  confirmation BLOB NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  png_bytes INTEGER NOT NULL,
  prompt TEXT NOT NULL,
  tab TEXT NOT NULL,
  round INTEGER NOT NULL,
  source_url TEXT NOT NULL,
  saved_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  state INTEGER NOT NULL,
  change_seq INTEGER NOT NULL
);
CREATE INDEX pictures_by_change ON pictures(change_seq);
CREATE INDEX pictures_pending ON pictures(id) WHERE state != 0;
CREATE INDEX pictures_entries ON pictures(id, fingerprint, width, height, png_bytes);
PRAGMA application_id = 1296848718;
PRAGMA user_version = 1;
)sql",
};
static_assert(std::size(MIGRATIONS) == LIBRARY_SCHEMA_VERSION);
static_assert(LIBRARY_APPLICATION_ID == 1296848718);

// The next value of change_seq, as an SQL expression (evaluated inside the write).
#define NEXT_CHANGE_SEQ "(SELECT coalesce(max(change_seq), 0) + 1 FROM pictures)"

// Pause between looks at a folder that a cleanup command holds to itself.
constexpr std::chrono::milliseconds FOLDER_LOCK_RETRY_PAUSE{50};

// The tail of every complete PNG file: the empty IEND chunk with its CRC.
constexpr std::string_view PNG_IEND{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Bytes of a PNG file up to the end of the IHDR data, which holds the size.
constexpr size_t PNG_HEAD_BYTES = 33;

// A new row; a row whose path is already recorded is left as it is (no change).
constexpr const char* INSERT_ROW =
    "INSERT OR IGNORE INTO pictures (path, fingerprint, confirmation, width, height, png_bytes, "
    "prompt, tab, round, source_url, saved_at, updated_at, state, change_seq) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " NEXT_CHANGE_SEQ ")";

// Binds the values of an INSERT_ROW statement, `stamp` as both saved_at and updated_at.
void bind_new_row(Statement& insert, const PictureRecord& picture, const std::string& stamp,
                  RowState state) {
  insert.bind(1, picture.path).bind(2, picture.fingerprint.hex());
  insert.bind_blob(3, picture.confirmation);
  insert.bind(4, picture.width).bind(5, picture.height).bind(6, picture.png_bytes);
  insert.bind(7, picture.prompt).bind(8, picture.tab).bind(9, picture.round);
  insert.bind(10, picture.source_url).bind(11, stamp).bind(12, stamp);
  insert.bind(13, static_cast<int64_t>(state));
}

// What the head and tail of a file on disk say about it.
struct PngFileFacts {
  int64_t bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool whole = false;  // a PNG header and the IEND chunk at the end
};

uint32_t read_be32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// The facts of the file at `path`; nothing when it cannot be read.
std::optional<PngFileFacts> inspect_png_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  PngFileFacts facts;
  facts.bytes = in.tellg();
  if (facts.bytes < static_cast<int64_t>(PNG_HEAD_BYTES + PNG_IEND.size())) return facts;
  std::string head(PNG_HEAD_BYTES, '\0');
  std::string tail(PNG_IEND.size(), '\0');
  in.seekg(0).read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(facts.bytes - static_cast<int64_t>(tail.size()))
      .read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!in || !head.starts_with(PNG_SIGNATURE) || head.substr(12, 4) != "IHDR") return facts;
  facts.width = read_be32(head, 16);
  facts.height = read_be32(head, 20);
  facts.whole = tail == PNG_IEND;
  return facts;
}

// The columns of a PictureRecord, in the order record_from reads them.
#define RECORD_COLUMNS \
  "path, fingerprint, confirmation, width, height, png_bytes, prompt, tab, round, source_url"
constexpr int RECORD_COLUMN_COUNT = 10;

// The record in the first RECORD_COLUMN_COUNT columns of `row`.
PictureRecord record_from(const Statement& row) {
  PictureRecord record;
  record.path = row.text_at(0);
  record.fingerprint = Fingerprint::parse(row.text_at(1)).value_or(Fingerprint());
  record.confirmation = row.blob_at(2);
  record.width = row.int_at(3);
  record.height = row.int_at(4);
  record.png_bytes = row.int_at(5);
  record.prompt = row.text_at(6);
  record.tab = row.text_at(7);
  record.round = row.int_at(8);
  record.source_url = row.text_at(9);
  return record;
}

LibraryEntry entry_from(const Statement& row) {
  const std::optional<Fingerprint> fingerprint = Fingerprint::parse(row.text_at(1));
  if (!fingerprint) throw LibraryError("图库中有无效的指纹：" + std::string(row.text_at(1)));
  return {row.int_at(0), *fingerprint};
}

// Removes the temporary files that write_file_atomically may have left beside `target`;
// one that cannot be removed stays.
void remove_temp_files_beside(const fs::path& target) {
  const std::string suffix = "-" + target.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(TEMP_FILE_PREFIX) && name.ends_with(suffix)) fs::remove(entry.path(), ec);
  }
}

std::vector<LibraryStats::Group> read_groups(SqliteDb& db, const char* sql) {
  Statement statement(db, sql, "统计图库");
  std::vector<LibraryStats::Group> groups;
  while (statement.step()) {
    groups.push_back({std::string(statement.text_at(0)), statement.int_at(1), statement.int_at(2)});
  }
  return groups;
}

}  // namespace

namespace {

// The positions in `fingerprints` within `max_distance` of `bits`. Built twice, with the
// processor's popcount instruction and without, the one that runs chosen at load time: the
// instruction makes the scan of a large library several times faster.
__attribute__((target_clones("popcnt", "default"))) std::vector<size_t> near_positions(
    const std::vector<uint64_t>& fingerprints, uint64_t bits, int max_distance) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < fingerprints.size(); ++i) {
    if (std::popcount(fingerprints[i] ^ bits) <= max_distance) positions.push_back(i);
  }
  return positions;
}

bool id_less(const LibraryEntry& entry, int64_t id) {
  return entry.id < id;
}

}  // namespace

void LibraryIndex::put(const LibraryEntry& entry) {
  if (entries_.empty() || entries_.back().id < entry.id) {
    entries_.push_back(entry);
    fingerprints_.push_back(entry.fingerprint.bits());
    return;
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry.id, id_less);
  const auto position = at - entries_.begin();
  if (at != entries_.end() && at->id == entry.id) {
    *at = entry;
    fingerprints_[position] = entry.fingerprint.bits();
    return;
  }
  entries_.insert(at, entry);
  fingerprints_.insert(fingerprints_.begin() + position, entry.fingerprint.bits());
}

void LibraryIndex::reserve(size_t pictures) {
  entries_.reserve(pictures);
  fingerprints_.reserve(pictures);
}

std::vector<LibraryEntry> LibraryIndex::near(Fingerprint fingerprint, int max_distance) const {
  std::vector<LibraryEntry> found;
  for (const size_t i : near_positions(fingerprints_, fingerprint.bits(), max_distance)) {
    found.push_back(entries_[i]);
  }
  return found;
}

// Runs `read` inside one read transaction of `db`, so that its reads see one moment of
// the file; returns its result. Rolls back and rethrows when `read` throws.
template <typename F>
auto in_read_transaction(SqliteDb& db, const char* doing, F read) {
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
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::unique_ptr<PictureLibrary> PictureLibrary::open(const fs::path& output_dir) {
  try {
    ensure_dir(output_dir);
  } catch (const fs::filesystem_error& e) {
    throw LibraryError("无法创建输出文件夹：" + output_dir.string() + "：" + e.code().message());
  }
  return std::unique_ptr<PictureLibrary>(new PictureLibrary(output_dir, true));
}

std::unique_ptr<PictureLibrary> PictureLibrary::open_existing(const fs::path& output_dir) {
  const fs::path file = output_dir / LIBRARY_FILE_NAME;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw LibraryError("找不到图库文件：" + file.string());
  return std::unique_ptr<PictureLibrary>(new PictureLibrary(output_dir, false));
}

PictureLibrary::PictureLibrary(fs::path output_dir, bool create)
    : output_dir_(output_dir.empty() ? fs::path(".") : std::move(output_dir)),
      db_(output_dir_ / LIBRARY_FILE_NAME, create) {
  sqlite3_busy_timeout(db_.get(), LIBRARY_BUSY_TIMEOUT_MS);
  const bool no_wal_index = read_without_wal_index_if_needed(db_, LIBRARY_BUSY_TIMEOUT_MS);
  check_is_library();
  choose_journal(db_, no_wal_index, LIBRARY_BUSY_TIMEOUT_MS);
  // A save's row must be on disk before its file is: every commit is synced.
  db_.exec("PRAGMA synchronous = FULL", "设置图库的同步方式");
  migrate();
  lock_folder_and_repair();
}

PictureLibrary::~PictureLibrary() {
  if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
}

void PictureLibrary::check_is_library() {
  // The reads are of one moment: another program may be creating the library meanwhile,
  // and its id, version and tables must not be seen half made.
  in_read_transaction(db_, "读取图库文件", [&] { check_is_library_now(); });
}

void PictureLibrary::check_is_library_now() {
  const std::string file = file_path().string();
  int64_t application_id = 0;
  try {
    application_id = db_.query_int("PRAGMA application_id", "读取图库文件");
  } catch (const LibraryError&) {
    if (sqlite3_errcode(db_.get()) == SQLITE_NOTADB) {
      throw LibraryError("不是 Marlowen 图库文件：" + file);
    }
    throw;
  }
  const int64_t version = db_.query_int("PRAGMA user_version", "读取图库文件");
  if (application_id == LIBRARY_APPLICATION_ID) {
    if (version <= LIBRARY_SCHEMA_VERSION) return;
    throw LibraryError("图库文件由更新版本的 Marlowen 写成（格式版本 " + std::to_string(version) +
                       "，本程序最高支持 " + std::to_string(LIBRARY_SCHEMA_VERSION) +
                       "），未作改动：" + file);
  }
  const int64_t tables = db_.query_int("SELECT count(*) FROM sqlite_schema", "读取图库文件");
  if (application_id != 0 || version != 0 || tables != 0) {
    throw LibraryError("不是 Marlowen 图库文件：" + file);
  }
}

void PictureLibrary::migrate() {
  if (db_.query_int("PRAGMA user_version", "读取图库版本") == LIBRARY_SCHEMA_VERSION) return;
  WriteTransaction transaction = begin_write();
  // Another program may have migrated the file since the check above.
  for (int64_t version = db_.query_int("PRAGMA user_version", "读取图库版本");
       version < LIBRARY_SCHEMA_VERSION; ++version) {
    db_.exec(MIGRATIONS[version], "升级图库格式");
  }
  transaction.commit();
}

void PictureLibrary::lock_folder_and_repair() {
  folder_lock_fd_ = ::open(output_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_lock_fd_ < 0) {
    throw LibraryError("无法打开输出文件夹：" + output_dir_.string() + "：" +
                       std::generic_category().message(errno));
  }
  // Pending rows of a program that is running are its saves in progress: they are only
  // repaired when this is the one program that has the library open.
  if (::flock(folder_lock_fd_, LOCK_EX | LOCK_NB) == 0) repair_pending_rows();
  // A cleanup command holds the folder to itself for a while: wait for it as for a busy
  // file, never without end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(LIBRARY_BUSY_TIMEOUT_MS);
  while (::flock(folder_lock_fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(FOLDER_LOCK_RETRY_PAUSE);
    } else if (errno != EINTR) {
      throw LibraryError("无法锁定输出文件夹：" + output_dir_.string() + "：" +
                         std::generic_category().message(errno));
    }
  }
}

void PictureLibrary::claim_sole_use() {
  if (::flock(folder_lock_fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) throw LibraryError(LIBRARY_IN_USE_TEXT);
  throw LibraryError("无法锁定输出文件夹：" + output_dir_.string() + "：" +
                     std::generic_category().message(errno));
}

bool PictureLibrary::file_replaced() {
  int moved = 0;
  if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;  // a file system that cannot tell: taken as in place
  }
  return moved != 0;
}

void PictureLibrary::repair_pending_rows() {
  std::vector<std::tuple<int64_t, std::string, int64_t>> pending;
  {
    Statement rows(db_, "SELECT id, path, state FROM pictures WHERE state != 0", "读取图库");
    while (rows.step()) pending.emplace_back(rows.int_at(0), rows.text_at(1), rows.int_at(2));
  }
  for (const auto& [id, path, state] : pending) settle_row(id, path, state);
}

void PictureLibrary::settle_row(int64_t id, const std::string& path, int64_t state) {
  const fs::path file = output_dir_ / path;
  remove_temp_files_beside(file);
  const std::optional<PngFileFacts> facts = inspect_png_file(file);
  if (facts && facts->whole) {
    Statement adopt(db_,
                    "UPDATE pictures SET state = 0, width = ?, height = ?, png_bytes = ?, "
                    "change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                    "修复图库记录");
    adopt.bind(1, facts->width).bind(2, facts->height).bind(3, facts->bytes).bind(4, id).run();
  } else if (state == kSaving) {
    Statement drop(db_, "DELETE FROM pictures WHERE id = ?", "修复图库记录");
    drop.bind(1, id).run();
  } else {
    // An upgrade of a file that was gone already: the row stays, as for any file the
    // user deleted, so that the picture is not collected again.
    Statement keep(db_, "UPDATE pictures SET state = 0 WHERE id = ?", "修复图库记录");
    keep.bind(1, id).run();
  }
}

std::vector<LibraryEntry> PictureLibrary::load_entries() {
  // One read transaction: the mark and the rows are of the same moment.
  return in_read_transaction(db_, "读取图库", [&] {
    seen_change_seq_ =
        db_.query_int("SELECT coalesce(max(change_seq), 0) FROM pictures", "读取图库");
    const int64_t count = db_.query_int("SELECT count(*) FROM pictures", "读取图库");
    // Read from the covering index pictures_entries, in id order: a tenth of the table's
    // pages, and no sort.
    Statement rows(db_,
                   "SELECT id, fingerprint FROM pictures INDEXED BY pictures_entries ORDER BY id",
                   "读取图库");
    std::vector<LibraryEntry> entries;
    entries.reserve(static_cast<size_t>(count));
    while (rows.step()) entries.push_back(entry_from(rows));
    return entries;
  });
}

std::vector<LibraryEntry> PictureLibrary::entries_changed_since(int64_t change_seq) {
  Statement rows(db_,
                 "SELECT id, fingerprint, change_seq FROM pictures "
                 "WHERE change_seq > ? ORDER BY change_seq",
                 "读取图库的新记录");
  rows.bind(1, change_seq);
  std::vector<LibraryEntry> entries;
  while (rows.step()) {
    entries.push_back(entry_from(rows));
    seen_change_seq_ = std::max(seen_change_seq_, rows.int_at(2));
  }
  return entries;
}

std::optional<PictureRecord> PictureLibrary::record(int64_t id) {
  Statement row(db_, "SELECT " RECORD_COLUMNS " FROM pictures WHERE id = ?", "读取图库记录");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  return record_from(row);
}

std::vector<StoredPicture> PictureLibrary::latest(size_t limit) {
  // Walks the table backwards from its last id and stops after `limit` rows: ordering by
  // saved_at would sort the whole table (seconds at 1,000,000 pictures).
  Statement rows(db_,
                 "SELECT " RECORD_COLUMNS ", id, saved_at FROM pictures ORDER BY id DESC LIMIT ?",
                 "读取最新的图片");
  rows.bind(1, static_cast<int64_t>(std::min<size_t>(limit, std::numeric_limits<int64_t>::max())));
  std::vector<StoredPicture> pictures;
  while (rows.step()) {
    pictures.push_back({rows.int_at(RECORD_COLUMN_COUNT), record_from(rows),
                        std::string(rows.text_at(RECORD_COLUMN_COUNT + 1))});
  }
  return pictures;
}

PictureLibrary::WriteTransaction PictureLibrary::begin_write() {
  return WriteTransaction(*this);
}

void PictureLibrary::fault_point(SavePoint point) {
  if (fault_hook_) fault_hook_(point);
}

void PictureLibrary::write_picture(int64_t id, const std::string& path, std::string_view png) {
  const fs::path file = output_dir_ / path;
  fault_point(SavePoint::kRowPending);
  try {
    write_file_atomically(file, png);
  } catch (const fs::filesystem_error&) {
    settle_after_failed_write(id, path);
    throw;
  }
  fault_point(SavePoint::kFileWritten);
  Statement done(db_,
                 "UPDATE pictures SET state = 0, change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                 "记录图片已保存");
  done.bind(1, id).run();
}

void PictureLibrary::settle_after_failed_write(int64_t id, const std::string& path) {
  try {
    Statement row(db_, "SELECT state FROM pictures WHERE id = ?", "读取图库记录");
    if (row.bind(1, id).step()) settle_row(id, path, row.int_at(0));
  } catch (const LibraryError&) {
    // The row stays pending; the next open of the library settles it the same way.
  }
}

std::vector<int64_t> PictureLibrary::add_existing(const std::vector<StoredPicture>& pictures) {
  WriteTransaction transaction = begin_write();
  Statement insert(db_, INSERT_ROW, "记录已有的图片");
  Statement row_of(db_, "SELECT id FROM pictures WHERE path = ?", "记录已有的图片");
  std::vector<int64_t> ids;
  for (const StoredPicture& picture : pictures) {
    bind_new_row(insert, picture.record, picture.saved_at, kWritten);
    insert.run();
    insert.reset();
    row_of.bind(1, picture.record.path).step();
    ids.push_back(row_of.int_at(0));
    row_of.reset();
  }
  transaction.commit();
  return ids;
}

std::vector<StoredPicture> PictureLibrary::stored(const std::vector<int64_t>& ids) {
  Statement row(db_, "SELECT " RECORD_COLUMNS ", saved_at FROM pictures WHERE id = ?",
                "读取图库记录");
  std::vector<StoredPicture> pictures;
  for (const int64_t id : ids) {
    if (row.bind(1, id).step()) {
      pictures.push_back({id, record_from(row), std::string(row.text_at(RECORD_COLUMN_COUNT))});
    }
    row.reset();
  }
  return pictures;
}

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

PictureLibrary::WriteTransaction::WriteTransaction(PictureLibrary& library) : library_(&library) {
  library.db_.exec("BEGIN IMMEDIATE", "锁定图库以写入");
}

PictureLibrary::WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : library_(other.library_), open_(std::exchange(other.open_, false)) {}

PictureLibrary::WriteTransaction::~WriteTransaction() {
  if (open_) sqlite3_exec(library_->db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::vector<LibraryEntry> PictureLibrary::WriteTransaction::changes() {
  return library_->entries_changed_since(library_->seen_change_seq_);
}

int64_t PictureLibrary::WriteTransaction::add_pending(const PictureRecord& picture) {
  Statement insert(library_->db_, INSERT_ROW, "记录新图片");
  bind_new_row(insert, picture, iso8601_local_time(), kSaving);
  insert.run();
  if (sqlite3_changes(library_->db_.get()) == 0) {
    throw LibraryError("图库中已有这个路径：" + picture.path);
  }
  return sqlite3_last_insert_rowid(library_->db_.get());
}

bool PictureLibrary::WriteTransaction::path_recorded(const std::string& path) {
  Statement row(library_->db_, "SELECT 1 FROM pictures WHERE path = ?", "查找图库中的路径");
  return row.bind(1, path).step();
}

void PictureLibrary::WriteTransaction::upgrade_pending(int64_t id, const PictureRecord& picture) {
  Statement update(library_->db_,
                   "UPDATE pictures SET confirmation = ?, width = ?, height = ?, png_bytes = ?, "
                   "updated_at = ?, state = 2, change_seq = " NEXT_CHANGE_SEQ " WHERE id = ?",
                   "记录更大的副本");
  update.bind_blob(1, picture.confirmation).bind(2, picture.width).bind(3, picture.height);
  update.bind(4, picture.png_bytes).bind(5, iso8601_local_time()).bind(6, id).run();
  if (sqlite3_changes(library_->db_.get()) == 0) {
    throw LibraryError("图库中没有编号为 " + std::to_string(id) + " 的图片：" +
                       library_->file_path().string());
  }
}

void PictureLibrary::WriteTransaction::commit() {
  library_->db_.exec("COMMIT", "写入图库");  // on failure the destructor rolls back
  open_ = false;
}

#undef NEXT_CHANGE_SEQ
#undef RECORD_COLUMNS

}  // namespace marlowen
