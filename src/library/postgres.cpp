// The libpq connection of a shared library: its bounds, its statements and its values.
#include "library/postgres.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "library/library_interrupt.h"
#include "library/library_store.h"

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

// The settings a connection string shows in messages: where it leads and as whom. Any
// other (a secret, a key's file, options for the server) is left out.
constexpr std::array<std::string_view, 10> SHOWN_SETTINGS = {"host",
                                                             "hostaddr",
                                                             "port",
                                                             "dbname",
                                                             "user",
                                                             "service",
                                                             "application_name",
                                                             "connect_timeout",
                                                             "sslmode",
                                                             "target_session_attrs"};

// The bound of a connection begun as `connection`: its connect_timeout as libpq reads it
// (0 or none: no bound; 1 counts as 2, libpq's least).
std::chrono::steady_clock::time_point connect_deadline(PGconn* connection) {
  int seconds = 0;
  PQconninfoOption* options = PQconninfo(connection);
  for (const PQconninfoOption* option = options; option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::string_view(option->keyword) == "connect_timeout" && option->val != nullptr) {
      const std::string_view value = option->val;
      std::from_chars(value.data(), value.data() + value.size(), seconds);
    }
  }
  PQconninfoFree(options);
  if (seconds <= 0) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max(seconds, 2));
}

// Ends a connection's statement under way from another thread: a cancel request for the
// server, sent from a thread of its own (PQcancel connects to the server and may wait for
// it), and the connection's socket shut through a descriptor of its own, which stays
// valid and names that socket even when libpq closes its own meanwhile. Shared by the
// interrupt's registration and the thread sending the request.
class StatementCanceller {
 public:
  explicit StatementCanceller(PGconn* connection)
      : request_(PQgetCancel(connection)),
        socket_(::fcntl(PQsocket(connection), F_DUPFD_CLOEXEC, 0)) {}
  StatementCanceller(const StatementCanceller&) = delete;
  StatementCanceller& operator=(const StatementCanceller&) = delete;
  ~StatementCanceller() {
    if (request_ != nullptr) PQfreeCancel(request_);
    if (socket_ >= 0) ::close(socket_);
  }

  // `self` is this object, kept alive by the request's thread. Never waits; never fails.
  void cancel(const std::shared_ptr<StatementCanceller>& self) noexcept {
    if (request_ != nullptr) {
      try {
        std::thread([self] {
          std::array<char, 256> error{};
          PQcancel(self->request_, error.data(), static_cast<int>(error.size()));
        }).detach();
      } catch (const std::system_error&) {
        // No thread to spare: the shut socket below still ends the wait here.
      }
    }
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

 private:
  PGcancel* request_;
  int socket_;
};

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

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The key=value pairs of `text` (as libpq reads them: a value quoted with '…' or up to the
// next blank, a backslash escaping the character after it) that hold no secret, joined
// by one space.
std::string pairs_without_secrets(std::string_view text) {
  std::string kept;
  size_t pos = 0;
  const auto skip_blanks = [&] {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  };
  const auto skip_until = [&](auto stops) {
    while (pos < text.size() && !stops(text[pos])) pos += text[pos] == '\\' ? 2 : 1;
    pos = std::min(pos, text.size());
  };
  for (skip_blanks(); pos < text.size(); skip_blanks()) {
    const size_t start = pos;
    while (pos < text.size() && text[pos] != '=' && !is_blank(text[pos])) ++pos;
    const std::string keyword = ascii_lower(text.substr(start, pos - start));
    skip_blanks();
    if (pos < text.size() && text[pos] == '=') {
      ++pos;
      skip_blanks();
      if (pos < text.size() && text[pos] == '\'') {
        ++pos;
        skip_until([](char c) { return c == '\''; });
        if (pos < text.size()) ++pos;
      } else {
        skip_until(is_blank);
      }
    }
    if (holds_secret(keyword)) continue;
    if (!kept.empty()) kept += ' ';
    kept += text.substr(start, pos - start);
  }
  return kept;
}

// `uri` (postgresql://[user[:password]@]hosts[/dbname][?key=value&…]) without the
// password after the user name and without the parameters that hold a secret.
std::string uri_without_secrets(std::string_view uri) {
  const size_t authority = uri.find("://") + 3;
  const size_t authority_end = std::min(uri.find_first_of("/?", authority), uri.size());
  std::string_view hosts = uri.substr(authority, authority_end - authority);
  std::string kept(uri.substr(0, authority));
  if (const size_t at = hosts.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = hosts.substr(0, at);
    kept += user.substr(0, user.find(':'));
    hosts.remove_prefix(at);
  }
  kept += hosts;
  const size_t query = std::min(uri.find('?', authority_end), uri.size());
  kept += uri.substr(authority_end, query - authority_end);
  char separator = '?';
  for (size_t start = query + 1; start < uri.size();) {
    const size_t end = std::min(uri.find('&', start), uri.size());
    const std::string_view parameter = uri.substr(start, end - start);
    if (!parameter.empty() &&
        !holds_secret(ascii_lower(parameter.substr(0, parameter.find('='))))) {
      kept += separator;
      kept += parameter;
      separator = '&';
    }
    start = end + 1;
  }
  return kept;
}

}  // namespace

std::string conninfo_without_secrets(std::string_view conninfo) {
  const std::string text = trim(conninfo);
  if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
    return uri_without_secrets(text);
  }
  return pairs_without_secrets(text);
}

bool holds_secret(std::string_view keyword) {
  return keyword.find("password") != std::string_view::npos ||
         keyword.find("secret") != std::string_view::npos;
}

std::string library_url_problem(const std::string& conninfo) {
  std::string error;
  const Options options = parse_conninfo(conninfo, error);
  if (!options) return "共享图库的地址无法识别：" + error;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    const std::string_view keyword(option->keyword);
    if (option->val == nullptr || !holds_secret(keyword)) continue;
    if (keyword == "password") return PASSWORD_REFUSED_TEXT;
    return "共享图库的地址不能含机密（" + std::string(keyword) +
           "）：请把它写进 PostgreSQL 的服务文件 ~/.pg_service.conf，在地址中用 service=服务名 "
           "引用";
  }
  return {};
}

std::string redacted_conninfo(const std::string& conninfo) {
  std::string error;
  const Options options = parse_conninfo(conninfo, error);
  if (!options) return "（无法识别的地址）";
  std::string text;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    const std::string_view keyword(option->keyword);
    if (option->val == nullptr ||
        std::find(SHOWN_SETTINGS.begin(), SHOWN_SETTINGS.end(), keyword) == SHOWN_SETTINGS.end()) {
      continue;
    }
    if (!text.empty()) text += ' ';
    text += std::string(keyword) + "=" + option->val;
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

int PgResult::column(const char* name) const {
  const int column = PQfnumber(result_.get(), name);
  if (column < 0) throw LibraryError("图库数据库的查询结果中没有“" + std::string(name) + "”列");
  return column;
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

PgConnection::PgConnection(const std::string& conninfo, std::shared_ptr<LibraryInterrupt> interrupt)
    : name_(redacted_conninfo(conninfo)), interrupt_(std::move(interrupt)) {
  if (const std::string problem = library_url_problem(conninfo); !problem.empty()) {
    throw LibraryError(problem);
  }
  if (interrupt_) interrupt_->check();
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
  connection_ = PQconnectStartParams(keywords, values, 1);
  if (connection_ == nullptr) fail("连接图库数据库", "内存不足");
  finish_connecting();
  if (interrupt_) {
    auto canceller = std::make_shared<StatementCanceller>(connection_);
    interrupt_registration_ = interrupt_->on_interrupt(
        [canceller = std::move(canceller)] { canceller->cancel(canceller); });
  }
  try {
    run(("SET lock_timeout = " + std::to_string(LIBRARY_BUSY_TIMEOUT_MS) +
         "; SET statement_timeout = " + std::to_string(PG_STATEMENT_TIMEOUT_MS) +
         "; SET bytea_output = 'hex'")
            .c_str(),
        "设置图库数据库的连接");
  } catch (const LibraryError&) {
    // A library tried again every minute must not leave a connection behind each time.
    interrupt_registration_ = LibraryInterrupt::Registration();
    PQfinish(connection_);
    throw;
  }
}

void PgConnection::finish_connecting() {
  const auto deadline = connect_deadline(connection_);
  // As libpq asks: at first, as if the last poll had asked for writing.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  std::string failure;
  while (failure.empty()) {
    if (polling == PGRES_POLLING_OK && PQstatus(connection_) == CONNECTION_OK) return;
    if (polling == PGRES_POLLING_FAILED || PQstatus(connection_) == CONNECTION_BAD) {
      failure = PQerrorMessage(connection_);
    } else if (interrupt_ && interrupt_->interrupted()) {
      failure = LIBRARY_INTERRUPTED_TEXT;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      failure = "连接超时";
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd socket{PQsocket(connection_),
                    static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const auto pause = std::clamp(left, std::chrono::milliseconds(0), LIBRARY_INTERRUPT_POLL);
      if (socket.fd < 0 || ::poll(&socket, 1, static_cast<int>(pause.count())) > 0) {
        polling = PQconnectPoll(connection_);
      }
    }
  }
  PQfinish(connection_);
  connection_ = nullptr;
  fail("连接图库数据库", failure);
}

PgConnection::~PgConnection() {
  interrupt_registration_ = LibraryInterrupt::Registration();
  if (connection_ != nullptr) PQfinish(connection_);
}

PgResult PgConnection::run(const char* sql, const PgParams& params, const char* doing) {
  if (interrupt_) interrupt_->check();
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
