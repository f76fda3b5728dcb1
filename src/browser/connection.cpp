/*
 * Speaks the browser's debugging protocol over a pair of pipes, as JSON messages that each end in
 * a NUL byte. A command gets an id and joins the outbox, which a single write_loop empties in
 * order, while its caller waits on an entry in pending_. read_loop cuts the incoming bytes into
 * messages and hands replies to the entry with their id and events to the listener of their
 * session. When either direction fails, close() ends both, fails the waiting commands and tells
 * the listeners.
 */
#include "browser/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <optional>
#include <vector>

#include "browser/browser.h"

namespace marlowen::browser {

namespace json = boost::json;

// One command awaiting its reply. Whoever settles it fills in `result` or `error` before setting
// `done`, since the caller reads them as soon as it wakes.
struct Connection::Pending {
  AsyncEvent done;
  json::object result;
  std::optional<BrowserError> error;  // none on success
  std::string session;
};

namespace {

// Large reads let the browser write a big message (a picture's body is megabytes of
// base64) in few steps instead of waiting for us every 64 KB.
constexpr size_t READ_CHUNK_BYTES = 1 << 20;

// Drops the pending entry of a command when its caller stops waiting, however it stops.
class PendingGuard {
 public:
  template <typename Map>
  PendingGuard(Map& map, int64_t id) : erase_([&map, id] { map.erase(id); }) {}
  ~PendingGuard() { erase_(); }

 private:
  std::function<void()> erase_;
};

// Joins the message and data of an error reply: {"message":"No tab","data":"id 7"} becomes "No tab
// (id 7)". With neither as a string, the error's JSON is returned instead, so the text is not
// empty.
std::string describe_error(const json::value& error) {
  const auto* obj = error.if_object();
  if (!obj) return json::serialize(error);
  std::string text;
  if (auto* message = obj->if_contains("message"); message && message->is_string()) {
    text = message->as_string().c_str();
  }
  if (auto* data = obj->if_contains("data"); data && data->is_string()) {
    text += std::string(" (") + data->as_string().c_str() + ")";
  }
  return text.empty() ? json::serialize(error) : text;
}

}  // namespace

std::string string_field(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The reference points into `obj`, or to a static empty object when the key is missing or holds
// another type, so it must not outlive `obj`.
const json::object& object_field(const json::object& obj, std::string_view key) {
  static const json::object EMPTY;
  const auto* v = obj.if_contains(key);
  return v && v->is_object() ? v->as_object() : EMPTY;
}

Connection::Connection(Executor executor, int to_browser_fd, int from_browser_fd)
    : executor_(executor),
      writer_(executor, to_browser_fd),
      reader_(executor, from_browser_fd),
      trace_(ProtocolTrace::from_environment()) {}

// Takes the connection by shared pointer, so that it stays alive while the loop is suspended in a
// read.
Task<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  std::string buffer;  // bytes read and not yet handled; starts at a message's start
  std::vector<char> chunk(READ_CHUNK_BYTES);
  size_t scanned = 0;  // no NUL before this offset of `buffer`
  std::string reason = "the browser closed the connection";
  try {
    while (self->open_) {
      size_t start = 0;
      // With "AB", NUL, "CD", NUL, "E" in the buffer, this dispatches "AB" (end 2) and "CD" (end
      // 5), leaving start at 6. The erase below keeps "E" and scanned becomes 1, so the next
      // search begins at the new bytes. The views passed to dispatch() point into the buffer,
      // hence one erase after the whole batch.
      for (size_t end; self->open_ && (end = buffer.find('\0', scanned)) != std::string::npos;) {
        self->dispatch(std::string_view(buffer).substr(start, end - start));
        start = scanned = end + 1;
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      // A listener may have closed the connection during dispatch, and the reader with it.
      if (!self->open_) break;
      boost::system::error_code ec;
      size_t n = co_await self->reader_.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      buffer.append(chunk.data(), n);
      if (ec) {
        if (!self->open_) break;  // close() ran: it has told everyone
        if (ec == asio::error::operation_aborted) {
          reason = "the driver stopped";
        } else {
          // Has to be set before close() below, because listeners consult it when they are told of
          // the disconnection.
          self->closed_by_browser_ = true;
          if (ec != asio::error::eof) reason = "reading from the browser failed: " + ec.message();
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    // Anything thrown while a message is dispatched, by a listener too, ends the connection for
    // all sessions.
    reason = std::string("handling a message from the browser failed: ") + e.what();
  }
  // Does nothing if the connection is already closed, so the earlier reason stands.
  self->close(reason);
}

void Connection::dispatch(std::string_view message) {
  boost::system::error_code ec;
  json::value parsed = json::parse(message, ec);
  if (ec || !parsed.is_object()) {
    return drop(message, &DroppedMessages::malformed, "malformed: not a JSON object");
  }
  json::object& msg = parsed.as_object();
  if (const auto* id = msg.if_contains("id")) return dispatch_reply(message, *id, msg);
  dispatch_event(message, msg);
}

void Connection::dispatch_reply(std::string_view message, const json::value& id,
                                json::object& msg) {
  // An id that is not an integer is treated like an unknown one.
  auto it = id.is_int64() ? pending_.find(id.as_int64()) : pending_.end();
  if (it == pending_.end()) {
    return drop(message, &DroppedMessages::late_replies, "late reply: no command waits for it");
  }
  if (trace_) trace_->received(message);
  // A copy of the shared pointer, so the entry survives even if its caller's guard takes it out of
  // the map.
  auto pending = it->second;
  if (auto* error = msg.if_contains("error")) {
    const std::string text = describe_error(*error);
    pending->error.emplace(ErrorKind::kFailed, text.empty() ? "unknown error" : text);
  } else if (auto* result = msg.if_contains("result"); result && result->is_object()) {
    // A reply with neither an error nor an object as its result still succeeds, with an empty
    // result.
    pending->result = std::move(result->as_object());
  }
  pending->done.set();
}

void Connection::dispatch_event(std::string_view message, const json::object& msg) {
  auto* method = msg.if_contains("method");
  if (!method || !method->is_string()) {
    return drop(message, &DroppedMessages::no_method, "no method: neither a reply nor an event");
  }
  // An event without a session id is looked up under the empty string.
  auto listener = listeners_.find(string_field(msg, "sessionId"));
  if (listener == listeners_.end()) {
    return drop(message, &DroppedMessages::unknown_session, "unknown session: no listener");
  }
  if (trace_) trace_->received(message);
  static const json::object NO_PARAMS;
  auto* params = msg.if_contains("params");
  listener->second->on_event(method->as_string().c_str(),
                             params && params->is_object() ? params->as_object() : NO_PARAMS);
}

// `count` selects which counter of dropped_ goes up, so each kind of dropped message is tallied
// separately.
void Connection::drop(std::string_view message, uint64_t DroppedMessages::*count,
                      std::string_view reason) {
  ++(dropped_.*count);
  if (trace_) trace_->dropped(message, reason);
}

int64_t Connection::enqueue(const std::string& method, json::object params,
                            const std::string& session) {
  const int64_t id = next_id_++;
  json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  // Commands for the browser itself carry no sessionId field at all.
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = json::serialize(msg);
  text.push_back('\0');
  outbox_.push_back(std::move(text));
  // At most one write_loop runs at a time; two would interleave the bytes of their messages on the
  // pipe. A running loop picks up the new message by itself.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
  }
  return id;
}

Task<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  while (self->open_ && !self->outbox_.empty()) {
    // The write uses this string's own memory, so the message is popped only once the write has
    // finished.
    const std::string& message = self->outbox_.front();
    if (self->trace_) {
      self->trace_->sent(std::string_view(message).substr(0, message.size() - 1));  // no NUL
    }
    boost::system::error_code ec;
    co_await asio::async_write(self->writer_, asio::buffer(message),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      self->close("writing to the browser failed: " + ec.message());
      break;
    }
    self->outbox_.pop_front();
  }
  // Nothing suspends between the loop's last test and this line, so no message can be queued in
  // between and left without a writer.
  self->writing_ = false;
}

Task<json::object> Connection::call(const std::string& method, json::object params,
                                    const std::string& session) {
  co_return co_await call_within(COMMAND_TIMEOUT, method, std::move(params), session);
}

// Sends a command and waits for its reply. Throws kClosed at once if the connection is closed,
// kTimeout after `timeout`, or the error the entry was settled with, with the method's name added.
Task<json::object> Connection::call_within(Millis timeout, const std::string& method,
                                           json::object params, const std::string& session) {
  if (!open_) throw BrowserError(ErrorKind::kClosed, method + ": " + close_reason_);
  const Millis limit = timeout;
  const int64_t id = enqueue(method, std::move(params), session);
  auto pending = std::make_shared<Pending>();
  pending->session = session;
  // Registered before the first suspension, so read_loop cannot meet the reply before the entry
  // exists.
  pending_[id] = pending;
  // Removes the entry on return, on a throw and when the coroutine is destroyed. A reply that
  // comes after a timeout therefore counts as late.
  PendingGuard guard(pending_, id);
  if (!co_await pending->done.wait_for(limit)) {
    throw BrowserError(ErrorKind::kTimeout, method + ": no answer within " + ms_text(limit));
  }
  if (pending->error) throw pending->error->while_doing(method);
  co_return std::move(pending->result);
}

// Sends without waiting, and does nothing once closed. No entry is made, so the reply, even an
// error, is dropped and counted among the late ones.
void Connection::send(const std::string& method, json::object params, const std::string& session) {
  if (open_) enqueue(method, std::move(params), session);
}

// One listener per session: a later one replaces the earlier. The pointer is not owned, so the
// listener must remove itself before it is destroyed.
void Connection::add_listener(const std::string& session, SessionListener* listener) {
  listeners_[session] = listener;
}

void Connection::remove_listener(const std::string& session) {
  listeners_.erase(session);
}

void Connection::close(const std::string& reason) {
  if (!open_) return;
  // Cleared before anyone is told, so a listener that calls close() again returns at once and new
  // commands are refused. The first reason is the one kept.
  open_ = false;
  close_reason_ = reason;
  boost::system::error_code ignored;
  writer_.close(ignored);
  reader_.close(ignored);
  fail_everything(BrowserError(ErrorKind::kClosed, reason));
}

BrowserError browser_gone(const Connection& connection) {
  return BrowserError(ErrorKind::kClosed,
                      "the browser has gone (" + connection.close_reason() + ")");
}

void Connection::fail_session(const std::string& session, const BrowserError& cause) {
  fail_pending(cause, &session);
}

// Settles the waiting commands of `session`, or those of all sessions when it is null. Entries
// stay in the map until their callers wake and their guards erase them; erasing one during this
// walk would invalidate the iteration.
void Connection::fail_pending(const BrowserError& cause, const std::string* session) {
  for (auto& [id, pending] : pending_) {
    if (session && pending->session != *session) continue;
    pending->error = cause;
    pending->done.set();
  }
}

void Connection::fail_everything(const BrowserError& cause) {
  fail_pending(cause, nullptr);
  // A listener may remove itself while it is told.
  const auto listeners = listeners_;
  for (auto& [session, listener] : listeners) {
    // Looks in the live map, as a listener told earlier may have removed, and destroyed, this one.
    if (listeners_.count(session)) listener->on_disconnected();
  }
}

}  // namespace marlowen::browser
