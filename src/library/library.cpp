// The open and write core of the picture library: opening the file, the write step of a
// picture (its pending row, its file, the row marked written) and the reads a capture makes.
#include "library/library.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "common/fs.h"
#include "common/timestamps.h"
#include "library/journal.h"
#include "library/library_internal.h"

namespace marlowen {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

#undef RECORD_COLUMNS

}  // namespace marlowen
