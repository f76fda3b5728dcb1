// A connection to a PostgreSQL server through libpq, for a shared picture library. Every
// failure throws LibraryError naming what was being done, the server without its
// password, and the server's reason.
//
// Thread: an object is used by one thread at a time; the caller orders the calls.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_interrupt.h"
#include "library/library_types.h"
#include "library/postgres_text.h"

namespace marlowen {

// The values of one statement, all sent as text ($1 is the first).
class PgParams {
 public:
  PgParams& add(int64_t value);
  PgParams& add(std::string_view text);
  // Bytes for a bytea column, in its hex text form.
  PgParams& add_bytes(std::string_view bytes);

 private:
  friend class PgConnection;
  std::vector<std::string> values_;
};

// The rows of one statement, as text.
class PgResult {
 public:
  int rows() const { return PQntuples(result_.get()); }
  // The position of the column `name` (the first of that name; a name in capitals is
  // looked for as written in lower case, as PostgreSQL folds names), found once per
  // result and then read at for each row. Throws LibraryError naming the column when the
  // result has none of that name.
  int column(const char* name) const;
  std::string_view text(int row, int column) const;
  // The integer in a column of integers (a count or a sum included). Throws LibraryError
  // when the column holds something else.
  int64_t integer(int row, int column) const;
  // The bytes of a bytea column.
  std::string bytes(int row, int column) const;
  // The command tag the server answered with, such as "COMMIT" or "ROLLBACK".
  std::string_view command() const { return PQcmdStatus(result_.get()); }

 private:
  friend class PgConnection;
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  explicit PgResult(PGresult* result) : result_(result) {}
  std::unique_ptr<PGresult, Clear> result_;
};

// Owns one connection; closes it when destroyed. With an `interrupt`, interrupting it
// ends the connecting or the statement under way at once: a cancel request goes to the
// server (from a thread of its own, which a server that does not answer cannot hold up),
// the connection's socket is shut, and every later call fails.
class PgConnection {
 public:
  // Connects to the server that `conninfo` (a libpq connection string or URI) names. A
  // server that does not answer is given up after PG_CONNECT_TIMEOUT_S unless the string
  // says otherwise (the bound is the whole connection's, however many addresses it
  // tries); a lock after LIBRARY_BUSY_TIMEOUT_MS, a statement after
  // PG_STATEMENT_TIMEOUT_MS. Throws LibraryError when the string is refused
  // (library_url_problem), the connection cannot be made, or it is interrupted.
  explicit PgConnection(const std::string& conninfo,
                        std::shared_ptr<LibraryInterrupt> interrupt = nullptr);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // The server as messages name it: the connection string without its password.
  const std::string& name() const { return name_; }
  // Runs `sql` with `params`; `doing` names the step for the error.
  PgResult run(const char* sql, const PgParams& params, const char* doing);
  PgResult run(const char* sql, const char* doing) { return run(sql, PgParams(), doing); }
  // Runs `sql` and, without a row to read, fails; returns its first row's first integer.
  int64_t query_int(const char* sql, const PgParams& params, const char* doing);

 private:
  [[noreturn]] void fail(const char* doing, std::string_view reason) const;
  // Drives the connection that PQconnectStartParams began to its end, looking at the
  // interrupt every LIBRARY_INTERRUPT_POLL. Throws LibraryError (then connection_ is null)
  // when it fails, takes longer than its connect_timeout, or is interrupted.
  void finish_connecting();

  std::string name_;
  std::shared_ptr<LibraryInterrupt> interrupt_;  // null: none
  PGconn* connection_ = nullptr;
  LibraryInterrupt::Registration interrupt_registration_;  // ends before the connection
};

}  // namespace marlowen
