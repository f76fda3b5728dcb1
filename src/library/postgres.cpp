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

}  // namespace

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
