// Private to the files that define PictureLibrary (library.cpp, library_schema.cpp,
// library_repair.cpp, library_reports.cpp): what more than one of them needs to know of
// the pictures table and of reading it. Nothing outside src/library/ includes it.
//
// Thread: as SqliteDb; the caller owns the connection and orders the calls.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <type_traits>

#include "library/sqlite.h"

namespace marlowen {

// Values of the `state` column.
enum RowState : int64_t {
  kWritten = 0,    // the file holds the row's picture
  kSaving = 1,     // a new file is being written
  kUpgrading = 2,  // a larger copy is replacing the file
};

// The next value of change_seq, as an SQL expression (evaluated inside the write).
#define NEXT_CHANGE_SEQ "(SELECT coalesce(max(change_seq), 0) + 1 FROM pictures)"

// Runs `read` inside one read transaction of `db`, so that its reads see one moment of
// the file; returns its result. Rolls back and rethrows when `read` throws; throws
// LibraryError when the transaction cannot begin or end.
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

}  // namespace marlowen
