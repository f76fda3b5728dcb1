// The words of a shared library's connection, with no connection needed: which connection
// strings are refused, what messages show of them, and libpq's reasons as the user reads
// them. Code that only checks or shows a connection string includes this header, not
// libpq's.
//
// Thread: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace marlowen {

// Why `conninfo` refused for holding a password; where the password belongs.
inline constexpr const char* PASSWORD_REFUSED_TEXT =
    "共享图库的地址不能含密码：请把密码写进 ~/.pgpass，或放在环境变量 PGPASSWORD 中";

// True for a connection setting that holds a secret: "password", "sslpassword", and what
// later libpq versions add under such names.
bool holds_secret(std::string_view keyword);

// Why `conninfo` cannot name a shared library, in the words shown to the user; empty when
// it can. A connection string is refused when libpq cannot read it, and when it holds a
// secret (holds_secret; a password says PASSWORD_REFUSED_TEXT): the string is kept in
// settings files and shown in messages, so secrets come the way libpq users give them
// (~/.pgpass, PGPASSWORD, a service file). Never fails.
std::string library_url_problem(const std::string& conninfo);

// `conninfo` as the user wrote it, less every setting that holds a secret (holds_secret):
// its key=value pairs, or in a URI the password after the user name and the query
// parameters; what is left keeps the user's spelling (pairs joined by one space). Never
// fails.
std::string conninfo_without_secrets(std::string_view conninfo);

// `conninfo` as messages show it: the settings that say where it leads and as whom (host,
// port, database, user, …), and no other. Never fails.
std::string redacted_conninfo(const std::string& conninfo);

// libpq's or the server's message `reason` as the user reads it: a common cause (a server
// that is down, gone away or refusing this computer, a wrong name, a missing password, a
// time-out) in Chinese with libpq's own words after it, in brackets, for searching; any
// other reason as it is. On one line. Never fails.
std::string postgres_failure_text(std::string_view reason);

}  // namespace marlowen
