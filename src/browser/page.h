// The driver's tab: one flattened protocol session attached to a page target.
// Internal to the driver; users see it through browser.h's Page.
//
// Ownership: a PageImpl is shared by its users, its responses and its elements; it
// shares the connection. Threading: the event loop's thread only.
#pragma once

#include <boost/json/object.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/connection.h"

namespace marlowen::browser {

// Wakes every waiter each time something it may be waiting for has changed; a waiter
// re-checks its own condition. Belongs to the event loop's thread.
class ChangeNotifier {
 public:
  explicit ChangeNotifier(Executor executor) : executor_(std::move(executor)) {}
  void notify();
  // Returns after the next notify() or after `timeout`. Throws on cancellation.
  Task<void> wait_for(Millis timeout);

 private:
  Executor executor_;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// Where the load of one network request stands, as the protocol's events report it.
struct LoadState {
  enum class Phase { kLoading, kFinished, kFailed };
  Phase phase = Phase::kLoading;
  std::string failure;    // the browser's error text for kFailed
  std::string frame_id;   // the frame whose document made the request
  std::string loader_id;  // that document's loader
};

class PageImpl : public Page,
                 public SessionListener,
                 public std::enable_shared_from_this<PageImpl> {
 public:
  // Attaches to nothing itself: `session_id` must be a session attached to `target_id`.
  PageImpl(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id);
  ~PageImpl() override;

  // Starts listening and enables the domains the driver uses, then waits (a bounded
  // time) for the tab to draw its first frames: a window that has not yet been shown
  // drops input. Throws BrowserError.
  Task<void> start();
  // Marks the tab closed and wakes every waiter. Idempotent.
  void mark_closed(const std::string& reason);
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  Connection& connection() { return *connection_; }
  // Throws BrowserError saying what was being done when the tab has closed.
  void check_open(const std::string& doing) const;
  // Returns once the tab's current document has drawn for the first time (input sent
  // before then may be dropped), or after a bounded wait.
  Task<void> wait_until_painted();
  // Returns once `state` has left the loading phase or the tab has closed.
  Task<void> wait_until_loaded(const LoadState& state);
  // Calls `function_source` with `this` bound to `object_id` and `args` as data.
  // Throws BrowserError when the script throws (a ScriptError) or the call fails.
  Task<boost::json::object> call_function_on(const std::string& object_id,
                                             const std::string& function_source,
                                             boost::json::array args, bool return_by_value);

  // Page:
  Task<void> goto_url(const std::string& url, Millis timeout) override;
  Task<void> wait_for_network_idle(Millis timeout) override;
  void on_response(ResponseHandler handler) override { response_handler_ = std::move(handler); }
  Task<std::shared_ptr<Element>> wait_for_selector(const Selector& selector,
                                                   Millis timeout) override;
  Task<boost::json::value> evaluate(const std::string& function_source,
                                    const boost::json::value& arg) override;
  Task<void> keyboard_type(const std::string& text, Millis delay) override;
  Task<void> keyboard_press(const std::string& key) override;
  Task<void> wait_for_timeout(Millis duration) override;
  Task<void> close() override;
  bool is_closed() const override { return closed_; }

  // SessionListener:
  void on_event(const std::string& method, const boost::json::object& params) override;
  void on_disconnected() override;

 private:
  // A command of this tab's session; a closed tab's failure names the closing.
  Task<boost::json::object> call(const std::string& method, boost::json::object params = {});
  Task<boost::json::object> call_within(Millis timeout, const std::string& method,
                                        boost::json::object params);
  // Calls `function_source` on the page's global object with `args`.
  Task<boost::json::object> call_on_global(const std::string& function_source,
                                           boost::json::array args, bool return_by_value);
  Task<std::shared_ptr<Element>> find_visible(const Selector& selector);
  // Presses and releases the key `name` (see key_definition). Throws BrowserError.
  Task<void> dispatch_key(const std::string& name);

  void on_request_will_be_sent(const boost::json::object& params);
  void on_response_received(const boost::json::object& params);
  void on_load_ended(const boost::json::object& params, LoadState::Phase phase);
  // A frame has committed the document of `loader_id`: requests its earlier documents
  // left without an end will never get one.
  void drop_requests_of_old_documents(const std::string& frame_id, const std::string& loader_id);
  void deliver_response(const std::string& request_id, const boost::json::object& response,
                        std::shared_ptr<LoadState> state, bool redirect);
  std::shared_ptr<LoadState> find_load(const std::string& request_id) const;
  void remember_dom_content_loaded(const std::string& loader_id);

  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  ChangeNotifier changed_;
  bool closed_ = false;
  bool painted_ = true;  // the main frame's current document has drawn
  std::string close_reason_;
  ResponseHandler response_handler_;

  // Loaders whose document has reached DOMContentLoaded, newest last.
  std::deque<std::string> dom_content_loaded_;
  // Requests in flight, by request id.
  std::map<std::string, std::shared_ptr<LoadState>> loading_;
  // Requests that ended recently, kept for a response event that comes after the end.
  std::map<std::string, std::shared_ptr<LoadState>> ended_;
  std::deque<std::string> ended_order_;
  double last_network_change_ = 0;
};

}  // namespace marlowen::browser
