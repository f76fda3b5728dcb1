/*
 * Follows the requests of one protocol session through the events passed to handle_event(), and on
 * that basis waits for a quiet network and reads response bodies. An announced request sits in
 * loading_ until its end moves it to ended_. Its LoadState is shared with the Response given to
 * the handler, so a later event changes what a pending body read sees. Handled events, navigations
 * and close() notify changed_, and the waiting coroutines then test their condition again. A body
 * read first waits for the load to end, then asks the browser for the content.
 */
#include "browser/network_manager.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "browser/keys.h"

namespace marlowen::browser {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// The protocol keeps a copy of every response body for Network.getResponseBody only
// within these limits; its defaults (a few MB a resource) drop the large pictures we
// read. A resource limit well above the largest picture we expect (50 MB), and a total
// that holds a few of them at once.
constexpr int64_t MAX_RESOURCE_BUFFER_BYTES = 96LL << 20;
// 320 MiB holds three bodies of the full 96 MiB (288 MiB), but not four.
constexpr int64_t MAX_TOTAL_BUFFER_BYTES = 320LL << 20;
// The longest a body read may wait for the browser's answer: a 50 MB picture is 67 MB of
// base64 on the pipe, and a machine under heavy load has taken more than the ordinary
// command limit for 30 MB.
constexpr Millis BODY_READ_TIMEOUT{120'000};
// A network is idle after this long without a request in flight.
constexpr Millis NETWORK_IDLE_QUIET_TIME{500};
// Ended requests kept for a response event that arrives after its request's end (the
// protocol does this for some cached resources). Such an event follows within the same
// burst of messages, so a few hundred entries is ample.
constexpr size_t ENDED_REQUESTS_KEPT = 256;

class ResponseImpl : public Response {
 public:
  ResponseImpl(std::weak_ptr<NetworkManager> network, std::string request_id,
               const json::object& response, std::shared_ptr<LoadState> state, bool redirect)
      : network_(std::move(network)),
        request_id_(std::move(request_id)),
        url_(string_field(response, "url")),
        state_(std::move(state)),
        redirect_(redirect) {
    // A status that is missing or not a number leaves status_ at 0.
    if (const auto* status = response.if_contains("status"); status && status->is_number()) {
      status_ = static_cast<int>(status->to_number<double>());
    }
    // Names are lower-cased so that lookups need not care how the server spelled them; of two
    // names that differ only in case, the later one wins.
    for (const auto& [name, value] : object_field(response, "headers")) {
      std::string lower(name);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      headers_[lower] = value.is_string() ? std::string(value.as_string()) : json::serialize(value);
    }
  }

  const std::string& url() const override { return url_; }
  const Headers& headers() const override { return headers_; }
  int status() const override { return status_; }

  // Uses members after suspending, so the Response must outlive the returned task. The locked
  // `network` keeps the manager alive meanwhile.
  Task<std::string> body() override {
    const std::string doing = "reading the body of " + url_;
    if (redirect_) {
      throw BrowserError(doing + ": it is a redirect (status " + std::to_string(status_) +
                         ") and has no body of its own");
    }
    auto network = network_.lock();
    if (!network) throw BrowserError(doing + ": the tab has closed");
    // Waiting comes before the status check, so a load that failed is reported as failed even when
    // its status allows no body.
    co_await network->wait_until_loaded(*state_, doing);
    if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
      throw BrowserError(doing + ": the response has no body (status " + std::to_string(status_) +
                         ")");
    }
    co_return co_await network->fetch_body(request_id_, doing);
  }

 private:
  std::weak_ptr<NetworkManager> network_;
  std::string request_id_;
  std::string url_;
  Headers headers_;
  int status_ = 0;
  std::shared_ptr<LoadState> state_;
  bool redirect_;
};

}  // namespace

NetworkManager::NetworkManager(std::shared_ptr<Connection> connection, std::string session_id,
                               NetworkManager* tab)
    : connection_(std::move(connection)), session_id_(std::move(session_id)), tab_(tab) {}

json::object NetworkManager::enable_params() {
  return {{"maxTotalBufferSize", MAX_TOTAL_BUFFER_BYTES},
          {"maxResourceBufferSize", MAX_RESOURCE_BUFFER_BYTES}};
}

Task<void> NetworkManager::enable() {
  co_await connection_->call("Network.enable", enable_params(), session_id_);
}

void NetworkManager::request_enable() {
  connection_->send("Network.enable", enable_params(), session_id_);
}

bool NetworkManager::handle_event(const std::string& method, const json::object& params) {
  if (method == "Network.requestWillBeSent") {
    on_request_will_be_sent(params);
  } else if (method == "Network.responseReceived") {
    on_response_received(params);
  } else if (method == "Network.loadingFinished") {
    on_load_ended(params, LoadState::Phase::kFinished);
  } else if (method == "Network.loadingFailed") {
    on_load_ended(params, LoadState::Phase::kFailed);
  } else {
    return false;
  }
  // Comes after the handlers have updated the maps and phases, so that a woken waiter sees the new
  // state.
  changed_.notify();
  return true;
}

// The first cause wins. Flag and cause are set before the notification because woken waiters go
// straight to check_open(). Clearing the maps does not end the phases: a Response may still hold a
// state in kLoading, which is why wait_until_loaded() tests closed_ too.
void NetworkManager::close(const BrowserError& cause) {
  if (closed_) return;
  closed_ = true;
  close_cause_ = cause;
  loading_.clear();
  ended_.clear();
  ended_order_.clear();
  changed_.notify();
}

void NetworkManager::check_open(const std::string& doing) const {
  if (closed_) throw close_cause_->while_doing(doing);
}

Task<void> NetworkManager::wait_for_idle(Millis timeout) {
  const std::string doing = "waiting for the network to go idle";
  auto keep_alive = shared_from_this();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    check_open(doing);
    Millis wait = time_left(deadline);
    if (loading_.empty()) {
      // The rest of the quiet time: with the last change at 10.0 s and the clock at 10.2 s, 300 ms
      // remain. An event in between wakes the loop early, and the sum is done afresh.
      const auto idle_after = std::chrono::duration_cast<Millis>(std::chrono::duration<double>(
          last_network_change_ + NETWORK_IDLE_QUIET_TIME.count() / 1000.0 - monotonic_seconds()));
      if (idle_after <= Millis(0)) co_return;
      wait = std::min(wait, idle_after);
    }
    // Tested after the idle check, so a network that is already quiet succeeds even when the
    // timeout has run out.
    if (time_left(deadline) <= Millis(0)) {
      throw BrowserError(ErrorKind::kTimeout,
                         doing + ": requests still in flight after " + ms_text(timeout));
    }
    co_await changed_.wait_for(wait);
  }
}

// `state` is held by reference across the wait, so the caller must keep it alive; ResponseImpl
// does so through its state_.
Task<void> NetworkManager::wait_until_loaded(const LoadState& state, const std::string& doing) {
  auto keep_alive = shared_from_this();
  check_open(doing);
  while (state.phase == LoadState::Phase::kLoading && !closed_) {
    co_await changed_.wait_until(Clock::time_point::max());
  }
  // The loop also ends on closing, with the phase still kLoading; without this second check that
  // would pass for a finished load.
  check_open(doing);
  if (state.phase == LoadState::Phase::kFailed) {
    throw BrowserError(doing + ": its load failed (" + state.failure + ")");
  }
}

Task<std::string> NetworkManager::fetch_body(const std::string& request_id,
                                             const std::string& doing) {
  auto keep_alive = shared_from_this();
  check_open(doing);
  json::object result;
  try {
    json::object params{{"requestId", request_id}};
    result = co_await connection_->call_within(BODY_READ_TIMEOUT, "Network.getResponseBody",
                                               std::move(params), session_id_);
  } catch (const BrowserError& e) {
    // When the session closed during the call, its close cause is thrown in place of the
    // protocol's error.
    check_open(doing);
    throw BrowserError(doing + ": the browser no longer holds it (" + e.what() + ")");
  }
  std::string body = string_field(result, "body");
  const auto* encoded = result.if_contains("base64Encoded");
  // Only a body flagged as base64 is decoded; without the flag the text is returned as it came.
  if (!encoded || !encoded->is_bool() || !encoded->as_bool()) co_return body;
  auto decoded = base64_decode(body);
  if (!decoded) throw BrowserError(doing + ": the browser sent malformed base64");
  co_return std::move(*decoded);
}

void NetworkManager::on_request_will_be_sent(const json::object& params) {
  const std::string id = string_field(params, "requestId");
  last_network_change_ = monotonic_seconds();
  // A redirect is reported inside the announcement of the next hop, under the same request id. The
  // hop left behind gets a state of its own that is already finished, since no end event will
  // follow for it.
  if (const auto* redirect = params.if_contains("redirectResponse");
      redirect && redirect->is_object()) {
    auto done = std::make_shared<LoadState>();
    done->phase = LoadState::Phase::kFinished;
    deliver_response(id, redirect->as_object(), std::move(done), true);
  }
  auto state = std::make_shared<LoadState>();
  state->frame_id = string_field(params, "frameId");
  state->loader_id = string_field(params, "loaderId");
  // Replaces the entry of the previous hop, so a chain of redirects counts as one request in
  // flight.
  loading_[id] = std::move(state);
}

// When frame F commits loader L2, a request of F with loader L1 is dropped, while those with L2,
// with no loader or of another frame stay. The state is marked failed before it is erased, because
// a body read may be waiting on it.
void NetworkManager::frame_navigated(const std::string& frame_id, const std::string& loader_id) {
  std::erase_if(loading_, [&](const auto& entry) {
    LoadState& state = *entry.second;
    if (state.frame_id != frame_id || state.loader_id.empty() || state.loader_id == loader_id) {
      return false;
    }
    state.phase = LoadState::Phase::kFailed;
    state.failure = "its document has been replaced";
    return true;
  });
  last_network_change_ = monotonic_seconds();
  changed_.notify();
}

void NetworkManager::on_response_received(const json::object& params) {
  const std::string id = string_field(params, "requestId");
  // May find a request that has already ended; its body can then be read without waiting.
  auto state = find_load(id);
  if (!state) {
    // Its request was not announced; its end, when it comes, will find it here.
    state = std::make_shared<LoadState>();
    state->frame_id = string_field(params, "frameId");
    state->loader_id = string_field(params, "loaderId");
    loading_[id] = state;
  }
  deliver_response(id, object_field(params, "response"), std::move(state), false);
}

void NetworkManager::on_load_ended(const json::object& params, LoadState::Phase phase) {
  const std::string id = string_field(params, "requestId");
  // An end unknown here but in flight in the tab's session belongs to the tab. It goes through the
  // tab's handle_event() so that the tab's waiters are notified as well.
  if (tab_ && !loading_.count(id) && tab_->loading_.count(id)) {
    tab_->handle_event(
        phase == LoadState::Phase::kFinished ? "Network.loadingFinished" : "Network.loadingFailed",
        params);
    return;
  }
  last_network_change_ = monotonic_seconds();
  // Moves the same LoadState object on, so Responses that share it see the new phase. An unknown
  // id gets a new state, ready for a late response event.
  auto node = loading_.extract(id);
  auto state = node.empty() ? std::make_shared<LoadState>() : std::move(node.mapped());
  state->phase = phase;
  if (phase == LoadState::Phase::kFailed) {
    state->failure = string_field(params, "errorText");
    if (auto blocked = string_field(params, "blockedReason"); !blocked.empty()) {
      // Gives, for example, "net::ERR_FAILED, blocked: other".
      state->failure += ", blocked: " + blocked;
    }
  }
  // Only a new id is queued. Queuing a repeated one twice would let the older queue entry evict it
  // from ended_ too early.
  if (ended_.insert_or_assign(id, std::move(state)).second) ended_order_.push_back(id);
  while (ended_order_.size() > ENDED_REQUESTS_KEPT) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

// Requests in flight come first, so an id that is in both maps yields its current load.
std::shared_ptr<LoadState> NetworkManager::find_load(const std::string& request_id) const {
  if (auto it = loading_.find(request_id); it != loading_.end()) return it->second;
  if (auto it = ended_.find(request_id); it != ended_.end()) return it->second;
  return nullptr;
}

// Runs the handler synchronously, before handle_event() notifies the waiters. Without a handler
// the response is dropped, not kept for one set later.
void NetworkManager::deliver_response(const std::string& request_id, const json::object& response,
                                      std::shared_ptr<LoadState> state, bool redirect) {
  if (!response_handler_) return;
  auto handler = response_handler_;  // the handler may replace itself
  try {
    handler(std::make_shared<ResponseImpl>(weak_from_this(), request_id, response, std::move(state),
                                           redirect));
  } catch (const std::exception&) {
    // A handler's failure is its own; it must not take the tab's event stream down.
  }
}

}  // namespace marlowen::browser
