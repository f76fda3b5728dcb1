// Thin owners of a SQLite connection and its prepared statements for the picture library.
// Each failure throws LibraryError naming what was being done and SQLite's reason.
//
// Thread: an object is used by one thread at a time; the caller orders the calls.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "library/library_interrupt.h"
#include "library/library_types.h"

namespace marlowen {

// Owns one connection to a database file; closes it when destroyed. With an `interrupt`,
// interrupting it ends the statement under way (sqlite3_interrupt) and the busy wait, and
// fails every later statement.
class SqliteDb {
 public:
  // Opens the file at `path` for reading and writing, creating it when `create` is set.
  // Throws LibraryError when it cannot be opened (or is missing and `create` is unset).
  SqliteDb(const std::filesystem::path& path, bool create,
           std::shared_ptr<LibraryInterrupt> interrupt = nullptr);
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Closes the connection and opens the file again, with `busy_timeout_ms` as its busy
  // wait: a connection keeps what it once found of the file's WAL index. Throws
  // LibraryError when the file cannot be opened (then the object holds no connection and
  // may only be destroyed).
  void reopen(int busy_timeout_ms);

  // How long a statement waits for another program's lock before it fails busy, looking
  // at the interrupt every LIBRARY_INTERRUPT_POLL. Never fails.
  void set_busy_timeout(int milliseconds);
  // Throws LibraryError(LIBRARY_INTERRUPTED_TEXT) once the connection's interrupt was set.
  void check_interrupted() const;

  sqlite3* get() const { return db_; }
  const std::filesystem::path& path() const { return path_; }
  // Runs `sql` (statements without values); `doing` names the step for the error.
  void exec(const char* sql, const char* doing);
  // The integer the single-row statement `sql` yields (a PRAGMA or an aggregate).
  int64_t query_int(const char* sql, const char* doing);
  // LibraryError("{doing}：{file}：{SQLite's last error}").
  [[noreturn]] void fail(const char* doing) const;

 private:
  void open(bool create);
  void close() noexcept;
  // SQLite's busy handler: waits one LIBRARY_INTERRUPT_POLL and asks for another try
  // (nonzero) until the busy timeout has passed or the interrupt is set.
  static int on_busy(void* self, int tries);

  std::filesystem::path path_;
  std::shared_ptr<LibraryInterrupt> interrupt_;  // null: none
  LibraryInterrupt::Registration interrupt_registration_;
  int busy_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;  // the present busy wait's start
  sqlite3* db_ = nullptr;
};

// One prepared statement with its values bound by position (1 = first "?").
class Statement {
 public:
  Statement(SqliteDb& db, const char* sql, const char* doing);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_blob(int index, std::string_view bytes);
  // True when a row is ready to read, false when the statement has finished.
  bool step();
  // Runs a statement that yields no rows.
  void run() { step(); }
  // Makes the statement ready to run again with new values.
  void reset();

  // The position of the result's column `name` (the first of that name), found once per
  // statement and then read at for each row. Throws LibraryError naming the column when
  // the statement yields none of that name.
  int column(const char* name) const;
  int64_t int_at(int column) const;
  std::string_view text_at(int column) const;
  std::string blob_at(int column) const;

 private:
  SqliteDb& db_;
  const char* doing_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace marlowen
