// The libpq connection of a shared library: its bounds, its statements and its values.
#include "library/postgres.h"

#include <charconv>

#include "common/text.h"
#include "library/library.h"

namespace marlowen {
namespace {

// How long a connection waits for a server that does not answer (libpq's
// connect_timeout, in seconds): long enough for a slow network, short enough that a save
// waiting on a server that is gone stays a pause.
constexpr const char* PG_CONNECT_TIMEOUT_S = "10";
// How long one statement may run: the library's statements touch a few rows; the longest
// reads a million fingerprints, in steps.
constexpr int PG_STATEMENT_TIMEOUT_MS = 120000;
// TCP keepalives, so that a server that vanished without closing the connection is
// noticed in about a minute rather than the system's two hours.
constexpr const char* PG_KEEPALIVES_IDLE_S = "30";
constexpr const char* PG_KEEPALIVES_INTERVAL_S = "10";
constexpr const char* PG_KEEPALIVES_COUNT = "3";

// libpq's message on one line: its lines joined with a space, the last newline dropped.
std::string one_line(std::string_view text) {
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The common causes of a failed connection or statement, by a part of libpq's or the
// server's message, in the order they are looked for.
struct KnownCause {
  std::string_view part;
  const char* cause;
};
constexpr KnownCause KNOWN_CAUSES[] = {
    {"server closed the connection unexpectedly", "数据库服务器意外断开了连接"},
    {"terminating connection", "数据库服务器中止了连接（服务器关闭或重启）"},
    {"no connection to the server", "与数据库服务器的连接已断开"},
    {"could not receive data from server", "与数据库服务器的连接已中断"},
    {"could not send data to server", "与数据库服务器的连接已中断"},
    {"Connection refused", "数据库服务器没有运行，或地址、端口不对"},
    {"No such file or directory", "数据库服务器没有运行，或地址、端口不对"},
    {"could not translate host name", "找不到数据库服务器的主机名"},
    {"timeout expired", "连接数据库服务器超时"},
    {"No route to host", "网络不通，无法到达数据库服务器"},
    {"Network is unreachable", "网络不通，无法到达数据库服务器"},
    {"no pg_hba.conf entry", "数据库服务器不接受这台电脑的连接（见服务器的 pg_hba.conf）"},
    {"password authentication failed", "数据库用户名或密码不对"},
    {"no password supplied", "数据库需要密码，请写进 ~/.pgpass"},
    {"permission denied", "数据库用户没有所需的权限"},
    {"role \"", "数据库用户不存在"},
    {"database \"", "数据库不存在"},
    {"the database system is starting up", "数据库服务器正在启动，请稍后再试"},
    {"the database system is shutting down", "数据库服务器正在关闭"},
    {"too many connections", "数据库服务器的连接数已满"},
    {"remaining connection slots are reserved", "数据库服务器的连接数已满"},
    {"statement timeout", "数据库语句执行超时"},
    {"lock timeout", "等待数据库的锁超时"},
    {"No space left on device", "数据库服务器的磁盘已满"},
};

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;

// The settings of `conninfo`; null when libpq cannot read it, with its reason in `error`.
Options parse_conninfo(const std::string& conninfo, std::string& error) {
  char* message = nullptr;
  Options options(PQconninfoParse(conninfo.c_str(), &message));
  if (message != nullptr) {
    error = one_line(message);
    PQfreemem(message);
  }
  return options;
}

}  // namespace

std::string library_url_problem(const std::string& conninfo) {
  std::string error;
  const Options options = parse_conninfo(conninfo, error);
  if (!options) return "共享图库的地址无法识别：" + error;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
      return "共享图库的地址不能含密码：请把密码写进 ~/.pgpass，或放在环境变量 PGPASSWORD 中";
    }
  }
  return {};
}

std::string redacted_conninfo(const std::string& conninfo) {
  std::string error;
  const Options options = parse_conninfo(conninfo, error);
  if (!options) return "（无法识别的地址）";
  std::string text;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || std::string_view(option->keyword) == "password") continue;
    if (!text.empty()) text += ' ';
    text += std::string(option->keyword) + "=" + option->val;
  }
  return text;
}

PgParams& PgParams::add(int64_t value) {
  values_.push_back(std::to_string(value));
  return *this;
}

PgParams& PgParams::add(std::string_view text) {
  values_.emplace_back(text);
  return *this;
}

PgParams& PgParams::add_bytes(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex = "\\x";
  hex.reserve(2 + bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    hex += DIGITS[value >> 4];
    hex += DIGITS[value & 0xf];
  }
  values_.push_back(std::move(hex));
  return *this;
}

std::string_view PgResult::text(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column),
          static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

int64_t PgResult::integer(int row, int column) const {
  const std::string_view value = text(row, column);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) {
    throw LibraryError("图库数据库中有无效的数值：" + std::string(value));
  }
  return number;
}

std::string PgResult::bytes(int row, int column) const {
  const std::string_view hex = text(row, column);
  std::string bytes;
  if (!hex.starts_with("\\x") || hex.size() % 2 != 0) {
    throw LibraryError("图库数据库中有无效的数据：" + std::string(hex.substr(0, 16)));
  }
  bytes.reserve(hex.size() / 2 - 1);
  for (size_t i = 2; i < hex.size(); i += 2) {
    const int high = hex_digit_value(hex[i]);
    const int low = hex_digit_value(hex[i + 1]);
    if (high < 0 || low < 0) throw LibraryError("图库数据库中有无效的数据");
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string postgres_failure_text(std::string_view reason) {
  const std::string words = one_line(reason);
  for (const KnownCause& known : KNOWN_CAUSES) {
    if (words.find(known.part) != std::string::npos) {
      return std::string(known.cause) + "（" + words + "）";
    }
  }
  return words;
}

PgConnection::PgConnection(const std::string& conninfo) : name_(redacted_conninfo(conninfo)) {
  if (const std::string problem = library_url_problem(conninfo); !problem.empty()) {
    throw LibraryError(problem);
  }
  // The bounds come first: the string's own settings, which follow, win over them.
  const char* const keywords[] = {"connect_timeout",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "application_name",
                                  "client_encoding",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {PG_CONNECT_TIMEOUT_S,
                                PG_KEEPALIVES_IDLE_S,
                                PG_KEEPALIVES_INTERVAL_S,
                                PG_KEEPALIVES_COUNT,
                                "marlowen",
                                "UTF8",
                                conninfo.c_str(),
                                nullptr};
  connection_ = PQconnectdbParams(keywords, values, 1);
  if (connection_ == nullptr) fail("连接图库数据库", "内存不足");
  if (PQstatus(connection_) != CONNECTION_OK) {
    const std::string reason = PQerrorMessage(connection_);
    PQfinish(connection_);
    connection_ = nullptr;
    fail("连接图库数据库", reason);
  }
  run(("SET lock_timeout = " + std::to_string(LIBRARY_BUSY_TIMEOUT_MS) +
       "; SET statement_timeout = " + std::to_string(PG_STATEMENT_TIMEOUT_MS) +
       "; SET bytea_output = 'hex'")
          .c_str(),
      "设置图库数据库的连接");
}

PgConnection::~PgConnection() {
  if (connection_ != nullptr) PQfinish(connection_);
}

PgResult PgConnection::run(const char* sql, const PgParams& params, const char* doing) {
  std::vector<const char*> values;
  values.reserve(params.values_.size());
  for (const std::string& value : params.values_) values.push_back(value.c_str());
  PGresult* raw = params.values_.empty()
                      ? PQexec(connection_, sql)
                      : PQexecParams(connection_, sql, static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
  PgResult result(raw);
  const ExecStatusType status = PQresultStatus(raw);
  if (raw == nullptr || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
    fail(doing, raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(connection_));
  }
  return result;
}

int64_t PgConnection::query_int(const char* sql, const PgParams& params, const char* doing) {
  const PgResult result = run(sql, params, doing);
  if (result.rows() == 0) fail(doing, "没有结果");
  return result.integer(0, 0);
}

void PgConnection::fail(const char* doing, std::string_view reason) const {
  throw LibraryError(std::string(doing) + "：" + name_ + "：" + postgres_failure_text(reason));
}

}  // namespace marlowen
