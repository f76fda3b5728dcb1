/*
 * Opens a SQLite connection and prepares, binds, steps and reads statements on it, turning
 * SQLite's error codes into LibraryError. A Statement keeps a reference to its SqliteDb and the
 * bare `doing` pointer for later errors, so both must outlive it. It must also be destroyed before
 * the connection is closed or reopened, because sqlite3_close refuses a connection with
 * unfinalized statements. An interrupt acts twice: its callback stops a statement that is running,
 * and its flag is checked before an exec, a prepare or a step begins.
 */
#include "library/sqlite.h"

#include <algorithm>
#include <thread>

namespace marlowen {

SqliteDb::SqliteDb(const std::filesystem::path& path, bool create,
                   std::shared_ptr<LibraryInterrupt> interrupt)
    : path_(path), interrupt_(std::move(interrupt)) {
  open(create);
}

void SqliteDb::open(bool create) {
  check_interrupted();
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the reason lives in it, so
    // the text is copied before close() frees the handle.
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    close();
    throw LibraryError("无法打开图库文件：" + path_.string() + "：" + reason);
  }
  sqlite3_extended_result_codes(db_, 1);
  set_busy_timeout(busy_timeout_ms_);
  if (interrupt_) {
    interrupt_registration_ = interrupt_->on_interrupt([db = db_] { sqlite3_interrupt(db); });
  }
}

void SqliteDb::close() noexcept {
  // No interrupt may reach the connection once it is closed.
  interrupt_registration_ = LibraryInterrupt::Registration();
  sqlite3_close(db_);
  db_ = nullptr;
}

void SqliteDb::reopen(int busy_timeout_ms) {
  close();
  // Stored before open(), which installs the busy handler with this value.
  busy_timeout_ms_ = busy_timeout_ms;
  open(false);
}

SqliteDb::~SqliteDb() {
  close();
}

void SqliteDb::set_busy_timeout(int milliseconds) {
  busy_timeout_ms_ = milliseconds;
  sqlite3_busy_handler(db_, &SqliteDb::on_busy, this);
}

int SqliteDb::on_busy(void* self, int tries) {
  auto& db = *static_cast<SqliteDb*>(self);
  const auto now = std::chrono::steady_clock::now();
  // SQLite restarts `tries` at 0 for each new wait, so the clock restarts with it. With a timeout
  // of 250 ms and 240 ms gone, 10 ms are left and the sleep below lasts at most that, not a full
  // poll.
  if (tries == 0) db.busy_since_ = now;
  const auto left = db.busy_since_ + std::chrono::milliseconds(db.busy_timeout_ms_) - now;
  if (left <= decltype(left)::zero() || (db.interrupt_ && db.interrupt_->interrupted())) return 0;
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(left, LIBRARY_INTERRUPT_POLL));
  return 1;
}

void SqliteDb::check_interrupted() const {
  if (interrupt_) interrupt_->check();
}

void SqliteDb::exec(const char* sql, const char* doing) {
  check_interrupted();
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
}

int64_t SqliteDb::query_int(const char* sql, const char* doing) {
  Statement statement(*this, sql, doing);
  return statement.step() ? statement.int_at(0) : 0;
}

void SqliteDb::fail(const char* doing) const {
  throw LibraryError(std::string(doing) + "：" + path_.string() + "：" + sqlite3_errmsg(db_));
}

Statement::Statement(SqliteDb& db, const char* sql, const char* doing) : db_(db), doing_(doing) {
  db.check_interrupted();
  // When preparing fails, stmt_ stays null, so throwing here, where the destructor will not run,
  // leaks nothing.
  if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) db.fail(doing);
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail(doing_);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    db_.fail(doing_);
  }
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob still binds as a blob, never as NULL.
  static const char EMPTY = 0;
  const void* data = bytes.empty() ? &EMPTY : bytes.data();
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.fail(doing_);
  }
  return *this;
}

bool Statement::step() {
  db_.check_interrupted();
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(doing_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old values; clearing them turns a value left unbound into NULL instead
  // of the previous run's.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column(const char* name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int column = 0; column < count; ++column) {
    const char* const found = sqlite3_column_name(stmt_, column);
    if (found != nullptr && std::string_view(found) == name) return column;
  }
  throw LibraryError(std::string(doing_) + "：" + db_.path().string() + "：查询结果中没有“" + name +
                     "”列");
}

int64_t Statement::int_at(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::text_at(int column) const {
  // Text is fetched before its length, since fetching may convert the value to UTF-8 and change
  // the byte count. The view lasts only until the next step, reset or destruction.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text == nullptr ? std::string_view()
                         : std::string_view(text, sqlite3_column_bytes(stmt_, column));
}

std::string Statement::blob_at(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(stmt_, column));
}

}  // namespace marlowen
