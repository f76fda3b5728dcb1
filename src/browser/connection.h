// The DevTools protocol over the browser's pipe: NUL-terminated JSON messages, command
// ids matched to their replies, and events routed to the session they belong to
// (flattened sessions: one pipe, a "sessionId" field per message). Messages it cannot use
// are counted (dropped_messages()); PROTOCOL_TRACE_ENV turns on a trace of every message
// (see protocol_trace.h).
//
// Threading: belongs to the event loop's thread; every call must be made there.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "browser/protocol_trace.h"
#include "common/event_loop.h"

namespace marlowen::browser {

class BrowserError;

// The string member `key` of a protocol message's object, or "" when it is missing or
// not a string.
std::string string_field(const boost::json::object& obj, std::string_view key);
// The object member `key`, or an empty object when it is missing or not an object.
const boost::json::object& object_field(const boost::json::object& obj, std::string_view key);

// Receives the events of one session. The connection does not own listeners; a listener
// must remove itself (remove_listener) before it dies.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void on_event(const std::string& method, const boost::json::object& params) = 0;
  // The pipe has closed: no more events or replies will come.
  virtual void on_disconnected() = 0;
};

// The messages from the browser a connection has dropped, by why. None of them is expected
// from a healthy browser except late replies, which follow every caller that stopped
// waiting (a time-out, a cancelled task).
struct DroppedMessages {
  uint64_t malformed = 0;        // not JSON, or JSON but not an object
  uint64_t late_replies = 0;     // an "id" no command waits for: its caller stopped waiting,
                                 // or it was never sent
  uint64_t no_method = 0;        // neither an "id" nor a string "method"
  uint64_t unknown_session = 0;  // an event of a session that has no listener

  bool operator==(const DroppedMessages&) const = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The root session: the browser target itself.
  static inline const std::string ROOT_SESSION;

  // Takes ownership of both descriptors. Opens the protocol trace when PROTOCOL_TRACE_ENV
  // names a file; a file that cannot be opened is reported on stderr and leaves the trace
  // off, never the connection unmade.
  Connection(Executor executor, int to_browser_fd, int from_browser_fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads messages until the pipe closes or the task is cancelled, then fails every
  // pending command and tells every listener. Run it once, as a task of the browser's
  // scope; it keeps the connection alive while it runs.
  static Task<void> read_loop(std::shared_ptr<Connection> self);

  // Sends `method` with `params` on `session` and returns the reply's result. Throws
  // BrowserError: kFailed with the browser's error message, kClosed when the pipe has closed,
  // the session's failure when fail_session() ran, and kTimeout (naming the method and the
  // time waited) when no reply has come within COMMAND_TIMEOUT. A cancelled caller stops waiting at
  // once; its reply, should it come, is dropped.
  Task<boost::json::object> call(const std::string& method, boost::json::object params = {},
                                 const std::string& session = ROOT_SESSION);
  // As call(), but waits at most `timeout` instead of COMMAND_TIMEOUT.
  Task<boost::json::object> call_within(Millis timeout, const std::string& method,
                                        boost::json::object params = {},
                                        const std::string& session = ROOT_SESSION);
  // Sends without waiting for (or keeping) the reply.
  void send(const std::string& method, boost::json::object params = {},
            const std::string& session = ROOT_SESSION);

  // Fails every pending command of `session` with `cause`: its target has crashed or
  // gone, and no reply will come. Later calls on it are sent as usual.
  void fail_session(const std::string& session, const BrowserError& cause);

  void add_listener(const std::string& session, SessionListener* listener);
  void remove_listener(const std::string& session);

  const Executor& executor() const { return executor_; }
  bool is_open() const { return open_; }
  // Closes both descriptors; pending and later calls fail. Idempotent.
  void close(const std::string& reason);
  const std::string& close_reason() const { return close_reason_; }
  // True when the browser's end closed (or broke) the pipe, rather than the driver.
  bool closed_by_browser() const { return closed_by_browser_; }
  // What the connection has dropped since it was made.
  const DroppedMessages& dropped_messages() const { return dropped_; }

 private:
  struct Pending;

  int64_t enqueue(const std::string& method, boost::json::object params,
                  const std::string& session);
  static Task<void> write_loop(std::shared_ptr<Connection> self);
  void dispatch(std::string_view message);
  void dispatch_reply(std::string_view message, const boost::json::value& id,
                      boost::json::object& msg);
  void dispatch_event(std::string_view message, const boost::json::object& msg);
  // Counts `message` in `count` and traces it with `reason`.
  void drop(std::string_view message, uint64_t DroppedMessages::*count, std::string_view reason);
  // Fails the pending commands of `session`, or every one when it is null.
  void fail_pending(const BrowserError& cause, const std::string* session);
  void fail_everything(const BrowserError& cause);

  Executor executor_;
  asio::posix::stream_descriptor writer_;
  asio::posix::stream_descriptor reader_;
  bool open_ = true;
  bool writing_ = false;
  bool closed_by_browser_ = false;
  std::string close_reason_;
  int64_t next_id_ = 1;
  std::deque<std::string> outbox_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, SessionListener*> listeners_;
  DroppedMessages dropped_;
  std::unique_ptr<ProtocolTrace> trace_;  // null when tracing is off
};

// Releases a remote object reference when the caller's scope ends, however it ends.
class RemoteObjectRelease {
 public:
  RemoteObjectRelease(Connection& connection, std::string session, std::string object_id)
      : connection_(connection), session_(std::move(session)), object_id_(std::move(object_id)) {}
  ~RemoteObjectRelease() {
    if (object_id_.empty()) return;
    try {
      connection_.send("Runtime.releaseObject", {{"objectId", object_id_}}, session_);
    } catch (...) {
      // No memory to queue the release: the object then goes with its page.
    }
  }

 private:
  Connection& connection_;
  std::string session_;
  std::string object_id_;
};

// What a call on a session of `connection` fails with once its browser has gone.
BrowserError browser_gone(const Connection& connection);

}  // namespace marlowen::browser
