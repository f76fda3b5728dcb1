// A connection to a PostgreSQL server through libpq, for a shared picture library. Every
// failure throws LibraryError naming what was being done, the server without its
// password, and the server's reason.
//
// Thread: an object is used by one thread at a time; the caller orders the calls.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/library_types.h"

namespace marlowen {

// Why `conninfo` cannot name a shared library, in the words shown to the user; empty when
// it can. A connection string is refused when libpq cannot read it, and when it holds a
// password: the string is kept in settings files and shown in messages, so passwords
// come the way libpq users give them (~/.pgpass, PGPASSWORD, a service file). Never fails.
std::string library_url_problem(const std::string& conninfo);

// `conninfo` as messages show it: its settings without any password. Never fails.
std::string redacted_conninfo(const std::string& conninfo);

// libpq's or the server's message `reason` as the user reads it: a common cause (a server
// that is down, gone away or refusing this computer, a wrong name, a missing password, a
// time-out) in Chinese with libpq's own words after it, in brackets, for searching; any
// other reason as it is. On one line. Never fails.
std::string postgres_failure_text(std::string_view reason);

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

// Owns one connection; closes it when destroyed.
class PgConnection {
 public:
  // Connects to the server that `conninfo` (a libpq connection string or URI) names. A
  // server that does not answer is given up after PG_CONNECT_TIMEOUT_S unless the string
  // says otherwise; a lock after LIBRARY_BUSY_TIMEOUT_MS, a statement after
  // PG_STATEMENT_TIMEOUT_MS. Throws LibraryError when the string is refused
  // (library_url_problem) or the connection cannot be made.
  explicit PgConnection(const std::string& conninfo);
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

  std::string name_;
  PGconn* connection_ = nullptr;
};

}  // namespace marlowen
