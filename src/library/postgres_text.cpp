// The words of a shared library's connection, with no connection needed: which connection
// strings are refused, what messages show of them, and libpq's reasons as the user reads
// them.
#include "library/postgres_text.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/text.h"

namespace marlowen {
namespace {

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

std::string postgres_failure_text(std::string_view reason) {
  const std::string words = one_line(reason);
  for (const KnownCause& known : KNOWN_CAUSES) {
    if (words.find(known.part) != std::string::npos) {
      return std::string(known.cause) + "（" + words + "）";
    }
  }
  return words;
}

}  // namespace marlowen
