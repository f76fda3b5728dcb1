// The connection against a browser played by the test over a socket pair: what it cannot
// use is counted by why, and the protocol trace records every message with its direction.
#include "browser/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "browser/browser_test_util.h"
#include "browser/driver_loop.h"
#include "common/fs.h"

namespace marlowen::browser {

void PrintTo(const DroppedMessages& d, std::ostream* out) {
  *out << "{malformed " << d.malformed << ", late_replies " << d.late_replies << ", no_method "
       << d.no_method << ", unknown_session " << d.unknown_session << "}";
}

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using marlowen::testing::DriverLoop;
using marlowen::testing::HANG_LIMIT;
using ::testing::HasSubstr;

// The browser's end of a connection: reads the commands the connection sends and writes
// what the test wants the connection to receive.
class Peer {
 public:
  Peer(Executor executor, int fd) : socket_(executor, fd) {}

  // Writes `message` and its NUL.
  Task<void> write(std::string message) {
    message.push_back('\0');
    co_await asio::async_write(socket_, asio::buffer(message), asio::use_awaitable);
  }

  // The next command the connection sent.
  Task<json::object> read_command() {
    const size_t n = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\0',
                                                     asio::use_awaitable);
    json::object command = json::parse(std::string_view(buffer_).substr(0, n - 1)).as_object();
    buffer_.erase(0, n);
    co_return command;
  }

  // Reads the next command and answers it with an empty result.
  Task<void> answer_next() {
    const json::object command = co_await read_command();
    co_await write(empty_reply_to(command));
  }

  static std::string empty_reply_to(const json::object& command) {
    return json::serialize(json::object{{"id", command.at("id")}, {"result", json::object{}}});
  }

 private:
  asio::posix::stream_descriptor socket_;
  std::string buffer_;
};

// A connection and the browser's end of it.
struct Link {
  std::shared_ptr<Connection> connection;
  std::unique_ptr<Peer> peer;
};

// Sends a command and answers it from the peer. The connection handles what it receives
// in order, so whatever the peer wrote before has been handled once this returns.
Task<void> round_trip(Link& link) {
  co_await (link.connection->call("Test.roundTrip") && link.peer->answer_next());
}

// Writes `message` from the peer and waits until the connection has handled it.
Task<void> feed(Link& link, std::string message) {
  co_await link.peer->write(std::move(message));
  co_await round_trip(link);
}

// A caller for the test to cancel while it waits for its reply.
Task<void> call_and_forget_result(std::shared_ptr<Connection> connection, std::string method) {
  co_await connection->call(method);
}

// Keeps the events of the session it listens to.
class EventRecorder : public SessionListener {
 public:
  void on_event(const std::string& method, const json::object& params) override {
    events.push_back({{"method", method}, {"params", params}});
  }
  void on_disconnected() override {}

  json::array events;
};

struct DropCase {
  const char* what;
  const char* message;
  uint64_t DroppedMessages::*count;
  const char* reason;  // the start of the reason the trace gives
};

const std::vector<DropCase> DROP_CASES = {
    {"cut short", R"({"id":1,)", &DroppedMessages::malformed, "malformed"},
    {"empty", "", &DroppedMessages::malformed, "malformed"},
    {"JSON but not an object", "[1,2]", &DroppedMessages::malformed, "malformed"},
    {"a reply to an id never sent", R"({"id":999,"result":{}})", &DroppedMessages::late_replies,
     "late reply"},
    {"a reply whose id is not a number", R"({"id":"1","result":{}})",
     &DroppedMessages::late_replies, "late reply"},
    {"neither id nor method", R"({"params":{}})", &DroppedMessages::no_method, "no method"},
    {"a method that is not a string", R"({"method":7,"params":{}})", &DroppedMessages::no_method,
     "no method"},
    {"an event of a session without listener",
     R"({"method":"Page.loadEventFired","params":{},"sessionId":"S9"})",
     &DroppedMessages::unknown_session, "unknown session"},
    {"an event of the browser, which has no listener here", R"({"method":"Target.targetCreated"})",
     &DroppedMessages::unknown_session, "unknown session"},
};

// One line of the trace, split into its fields.
struct TraceLine {
  std::string time;
  std::string elapsed;
  std::string tag;
  std::string direction;
  std::string text;
};

// The fields of `line`; a field that is missing is left empty.
TraceLine parse_trace_line(std::string_view line) {
  TraceLine parsed;
  for (std::string* field : {&parsed.time, &parsed.elapsed, &parsed.tag, &parsed.direction}) {
    const size_t space = std::min(line.find(' '), line.size());
    *field = line.substr(0, space);
    line.remove_prefix(std::min(space + 1, line.size()));
  }
  parsed.text = line;
  return parsed;
}

// The lines of the trace `content`, each checked for the fields every line carries.
std::vector<TraceLine> parse_trace(std::string_view content) {
  static const std::regex TIME(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  static const std::regex ELAPSED(R"(\+\d+ms)");
  const std::regex tag(std::to_string(::getpid()) + R"(#\d+)");
  std::vector<TraceLine> lines;
  EXPECT_TRUE(content.ends_with('\n'));
  for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string_view line = content.substr(start, end - start);
    TraceLine parsed = parse_trace_line(line);
    EXPECT_TRUE(std::regex_match(parsed.time, TIME)) << line;
    EXPECT_TRUE(std::regex_match(parsed.elapsed, ELAPSED)) << line;
    EXPECT_TRUE(std::regex_match(parsed.tag, tag)) << line;
    EXPECT_TRUE(parsed.direction == "<" || parsed.direction == ">") << line;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The lines of `lines` that went in `direction`, in their order. The connection sends while
// what the peer wrote before waits to be read, so only the order within a direction is fixed.
std::vector<TraceLine> in_direction(const std::vector<TraceLine>& lines,
                                    std::string_view direction) {
  std::vector<TraceLine> chosen;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(chosen),
               [direction](const TraceLine& line) { return line.direction == direction; });
  return chosen;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = marlowen::testing::make_temp_dir();
    if (const char* outer = std::getenv(PROTOCOL_TRACE_ENV)) outer_trace_env_ = outer;
  }

  void TearDown() override {
    if (outer_trace_env_) {
      ::setenv(PROTOCOL_TRACE_ENV, outer_trace_env_->c_str(), 1);
    } else {
      ::unsetenv(PROTOCOL_TRACE_ENV);
    }
    fs::remove_all(dir_);
  }

  // Makes the connections made from now on trace to `path`.
  void trace_to(const fs::path& path) { ::setenv(PROTOCOL_TRACE_ENV, path.c_str(), 1); }

  // A connection to a fresh peer, with its reader running.
  Link connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::system_error(errno, std::generic_category(), "making a socket pair");
    }
    Link link{std::make_shared<Connection>(loop_.executor(), fds[0], ::dup(fds[0])),
              std::make_unique<Peer>(loop_.executor(), fds[1])};
    loop_.scope().spawn(Connection::read_loop(link.connection));
    return link;
  }

  void run(Task<void> task) { loop_.run(std::move(task), HANG_LIMIT); }

  DriverLoop loop_;
  fs::path dir_;
  std::optional<std::string> outer_trace_env_;  // as the test found it
};

TEST_F(ConnectionTest, CountsEachDroppedMessageUnderItsReason) {
  Link link = connect();
  run([&]() -> Task<void> {
    for (const DropCase& c : DROP_CASES) {
      SCOPED_TRACE(c.what);
      DroppedMessages expected = link.connection->dropped_messages();
      ++(expected.*c.count);
      co_await feed(link, c.message);
      EXPECT_EQ(link.connection->dropped_messages(), expected);
    }
  }());
}

TEST_F(ConnectionTest, CountsTheReplyOfACallerThatStoppedWaiting) {
  Link link = connect();
  run([&]() -> Task<void> {
    TaskHandle caller = loop_.scope().spawn(call_and_forget_result(link.connection, "Test.slow"));
    const json::object command = co_await link.peer->read_command();
    caller.cancel();
    co_await caller.wait();
    EXPECT_TRUE(is_cancellation(caller.error())) << failure_text(caller.error());
    co_await feed(link, Peer::empty_reply_to(command));
    EXPECT_EQ(link.connection->dropped_messages(), (DroppedMessages{.late_replies = 1}));
  }());
}

TEST_F(ConnectionTest, DeliversRepliesAndListenedEventsWithoutCountingThem) {
  Link link = connect();
  EventRecorder page;
  link.connection->add_listener("S1", &page);
  run([&]() -> Task<void> {
    co_await feed(link, R"({"method":"Page.loadEventFired","params":{"a":1},"sessionId":"S1"})");
    EXPECT_EQ(json::value(page.events),
              json::parse(R"([{"method":"Page.loadEventFired","params":{"a":1}}])"));
    EXPECT_EQ(link.connection->dropped_messages(), DroppedMessages{});
  }());
  link.connection->remove_listener("S1");
}

TEST_F(ConnectionTest, TraceGivesEachMessageItsDirectionAndEachDropItsReason) {
  const fs::path trace = dir_ / "trace";
  trace_to(trace);
  Link link = connect();
  run([&]() -> Task<void> {
    co_await round_trip(link);
    for (const DropCase& c : DROP_CASES) co_await link.peer->write(c.message);
    co_await round_trip(link);
  }());

  const std::vector<TraceLine> lines = parse_trace(read_file(trace));
  const std::vector<TraceLine> sent = in_direction(lines, ">");
  const std::vector<TraceLine> received = in_direction(lines, "<");
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(json::parse(sent[0].text),
            json::parse(R"({"id":1,"method":"Test.roundTrip","params":{}})"));
  ASSERT_EQ(received.size(), 1 + DROP_CASES.size() + 1);
  EXPECT_EQ(received[0].text, R"({"id":1,"result":{}})");
  for (size_t i = 0; i < DROP_CASES.size(); ++i) {
    const DropCase& c = DROP_CASES[i];
    SCOPED_TRACE(c.what);
    EXPECT_THAT(received[1 + i].text, ::testing::StartsWith(std::string("dropped (") + c.reason));
    EXPECT_THAT(received[1 + i].text, ::testing::EndsWith(std::string("): ") + c.message));
  }
}

TEST_F(ConnectionTest, TraceKeepsALongMessageToOneReadableLine) {
  const fs::path trace = dir_ / "trace";
  trace_to(trace);
  Link link = connect();
  // A line break to escape, then two-byte characters so that the cut falls inside one.
  const std::string head = "{\nx";
  std::string message = head;
  for (int i = 0; i < 50'000; ++i) message += "é";
  run(feed(link, message));

  const std::vector<TraceLine> received = in_direction(parse_trace(read_file(trace)), "<");
  ASSERT_EQ(received.size(), 2);  // the message, then the round trip's reply
  std::string shown = "{\\nx";
  for (size_t i = 0; i < (ProtocolTrace::MESSAGE_BYTES_SHOWN - head.size()) / 2; ++i) shown += "é";
  EXPECT_EQ(received[0].text, "dropped (malformed: not a JSON object): " + shown + "…(" +
                                  std::to_string(message.size()) + " bytes)");
}

TEST_F(ConnectionTest, TraceAppendsAndTellsConnectionsApart) {
  const fs::path trace = dir_ / "trace";
  const std::string earlier = "an earlier run\n";
  write_file_atomically(trace, earlier);
  trace_to(trace);
  Link first = connect();
  Link second = connect();
  run([&]() -> Task<void> {
    co_await round_trip(first);
    co_await round_trip(second);
  }());

  const std::string content = read_file(trace);
  ASSERT_TRUE(content.starts_with(earlier));
  const auto lines = parse_trace(std::string_view(content).substr(earlier.size()));
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0].tag, lines[1].tag);
  EXPECT_EQ(lines[2].tag, lines[3].tag);
  EXPECT_NE(lines[0].tag, lines[2].tag);
}

TEST_F(ConnectionTest, AnUnusableTraceFileIsReportedOnceAndLeavesTheConnectionWorking) {
  struct Case {
    const char* what;
    fs::path path;
    const char* report;
  };
  const Case cases[] = {
      {"a file that cannot be opened", dir_ / "missing" / "trace", "cannot open"},
      {"a file that cannot be written", "/dev/full", "cannot write to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace_to(c.path);
    ::testing::internal::CaptureStderr();
    Link link = connect();
    run([&]() -> Task<void> {
      co_await feed(link, "not JSON");
      co_await round_trip(link);
    }());
    const std::string reports = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.connection->dropped_messages(), (DroppedMessages{.malformed = 1}));
    EXPECT_THAT(reports, HasSubstr(std::string(c.report) + " \"" + c.path.string() + "\""));
    EXPECT_EQ(std::count(reports.begin(), reports.end(), '\n'), 1) << reports;
  }
}

}  // namespace
}  // namespace marlowen::browser
