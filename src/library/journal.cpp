#include "library/journal.h"

#include <chrono>
#include <thread>

namespace marlowen {
namespace {

// Pause between attempts to switch a new library's journal to WAL while another program
// holds the file: short against the milliseconds the other's switch takes.
constexpr std::chrono::milliseconds JOURNAL_SWITCH_RETRY_PAUSE{5};

// A read that touches the file (and, in WAL mode, its index). SQLite's result code.
int probe_read(SqliteDb& db) {
  return sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
}

// Takes the write lock and gives it back at once: WAL builds its index no later than this.
// SQLite's result code.
int probe_write(SqliteDb& db) {
  const int rc = sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

// True when a probe's result code says the file could not be read for a lasting reason
// other than not being a database: the WAL index is out of reach.
bool index_unusable(int rc) {
  const int primary = rc & 0xff;
  return rc != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_NOTADB;
}

void exec(SqliteDb& db, const char* sql) {
  db.exec(sql, "设置图库的日志模式");
}

// Switches to the rollback journal from exclusive locking mode, which a WAL file can be
// left in without its index, then lets other programs in again: the locking mode takes
// effect at the next read.
void use_rollback_journal(SqliteDb& db) {
  exec(db, "PRAGMA locking_mode = EXCLUSIVE");
  exec(db, "PRAGMA journal_mode = DELETE");
  exec(db, "PRAGMA locking_mode = NORMAL");
  if (probe_read(db) != SQLITE_OK) db.fail("设置图库的日志模式");
}

// Sets WAL. Switching needs the file to itself, and SQLite answers "busy" at once instead
// of waiting as it does for other statements: two programs opening a new library at the
// same moment wait here for each other. The mode stays in the file, so only the first
// opens of a new library can meet this.
void use_wal_journal(SqliteDb& db, int busy_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    const int rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      db.fail("设置图库的日志模式");
    }
    db.check_interrupted();
    std::this_thread::sleep_for(JOURNAL_SWITCH_RETRY_PAUSE);
  }
}

}  // namespace

bool read_without_wal_index_if_needed(SqliteDb& db, int busy_timeout_ms) {
  if (!index_unusable(probe_read(db))) return false;
  db.reopen(busy_timeout_ms);
  exec(db, "PRAGMA locking_mode = EXCLUSIVE");
  if (probe_read(db) != SQLITE_OK) db.fail("读取图库文件");
  return true;
}

void choose_journal(SqliteDb& db, bool no_wal_index, int busy_timeout_ms) {
  if (!no_wal_index) {
    use_wal_journal(db, busy_timeout_ms);
    // The mode is set before its index is first needed: the first write tells.
    if (!index_unusable(probe_write(db))) return;
    db.reopen(busy_timeout_ms);
  }
  use_rollback_journal(db);
}

}  // namespace marlowen
