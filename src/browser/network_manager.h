// The driver's network manager: tracks the requests of one protocol session, where the
// load of each stands, and reads response bodies. Internal to the driver; users see its
// work through browser.h's Page::on_response and Response.
//
// Ownership: owned (shared) by the tab it reports to; each Response it hands out holds
// it weakly. It shares the connection. Threading: the event loop's thread only.
#pragma once

#include <boost/json/object.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "browser/browser.h"
#include "browser/connection.h"

namespace marlowen::browser {

// Where the load of one network request stands, as the protocol's events report it.
struct LoadState {
  enum class Phase { kLoading, kFinished, kFailed };
  Phase phase = Phase::kLoading;
  std::string failure;    // the browser's error text for kFailed
  std::string frame_id;   // the frame whose document made the request
  std::string loader_id;  // that document's loader
};

class NetworkManager : public std::enable_shared_from_this<NetworkManager> {
 public:
  // Tracks `session_id`, which must be attached. Listens to nothing itself: its owner
  // passes the session's events to handle_event(). A child session's manager names its
  // tab's manager as `tab`, which must outlive it: the document request of a frame from
  // another site starts in the tab's session and ends in the frame's.
  NetworkManager(std::shared_ptr<Connection> connection, std::string session_id,
                 NetworkManager* tab = nullptr);

  // Enables the network domain with body buffers large enough for big pictures. Throws
  // BrowserError.
  Task<void> enable();
  // As enable(), without waiting for (or hearing of) the answer: for a session that may
  // go at any moment, whose failure nobody needs to know.
  void request_enable();
  // Calls `handler` for every response from now on; see Page::on_response.
  void on_response(Page::ResponseHandler handler) { response_handler_ = std::move(handler); }
  // Takes `method` when it is a network event; returns false for any other event.
  bool handle_event(const std::string& method, const boost::json::object& params);
  // A frame has committed the document of `loader_id`: requests its earlier documents
  // left without an end will never get one.
  void frame_navigated(const std::string& frame_id, const std::string& loader_id);
  // The session has gone: forgets every request; body reads fail with `cause`. Idempotent.
  void close(const BrowserError& cause);

  // Returns once no request has been in flight for the quiet time. Throws BrowserError
  // (kTimeout) after `timeout`, BrowserError when the session closes.
  Task<void> wait_for_idle(Millis timeout);
  // Returns once the load `state` has ended well. Throws BrowserError, prefixed with
  // `doing`, when it failed or the session has closed.
  Task<void> wait_until_loaded(const LoadState& state, const std::string& doing);
  // The body of the loaded `request_id`. Throws BrowserError, prefixed with `doing`, when
  // the browser no longer holds it or the session has closed.
  Task<std::string> fetch_body(const std::string& request_id, const std::string& doing);

 private:
  static boost::json::object enable_params();
  void check_open(const std::string& doing) const;
  void on_request_will_be_sent(const boost::json::object& params);
  void on_response_received(const boost::json::object& params);
  void on_load_ended(const boost::json::object& params, LoadState::Phase phase);
  void deliver_response(const std::string& request_id, const boost::json::object& response,
                        std::shared_ptr<LoadState> state, bool redirect);
  std::shared_ptr<LoadState> find_load(const std::string& request_id) const;

  std::shared_ptr<Connection> connection_;
  std::string session_id_;
  NetworkManager* tab_;  // null for a tab's own session
  ChangeNotifier changed_;
  bool closed_ = false;
  std::optional<BrowserError> close_cause_;  // set when closed_
  Page::ResponseHandler response_handler_;

  // Requests in flight, by request id.
  std::map<std::string, std::shared_ptr<LoadState>> loading_;
  // Requests that ended recently, kept for a response event that comes after the end.
  std::map<std::string, std::shared_ptr<LoadState>> ended_;
  std::deque<std::string> ended_order_;
  double last_network_change_ = 0;
};

}  // namespace marlowen::browser
