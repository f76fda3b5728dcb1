// The driver's tab: one flattened protocol session attached to a page target, with its
// navigation, elements, input and scripts; its network traffic is its NetworkManager's.
// Internal to the driver; users see it through browser.h's Page.
//
// Ownership: a PageImpl is shared by its users and its elements; it owns its network
// manager and shares the connection. Threading: the event loop's thread only.
#pragma once

#include <boost/json/object.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "browser/browser.h"
#include "browser/connection.h"
#include "browser/network_manager.h"

namespace marlowen::browser {

class PageImpl;

// A frame of another site (out of process) or a worker of a tab, attached as a flattened
// session of its own. Its responses reach the tab's response handler; its body reads go
// to its own session. Owned by its tab, which it passes the attachments and detachments
// of its own children to.
class ChildTarget : public SessionListener {
 public:
  ChildTarget(PageImpl& tab, std::shared_ptr<Connection> connection, std::string session_id,
              NetworkManager& tab_network);
  ~ChildTarget() override;
  ChildTarget(const ChildTarget&) = delete;
  ChildTarget& operator=(const ChildTarget&) = delete;

  NetworkManager& network() { return *network_; }

  // SessionListener:
  void on_event(const std::string& method, const boost::json::object& params) override;
  void on_disconnected() override;

 private:
  PageImpl& tab_;
  std::shared_ptr<Connection> connection_;
  std::string session_id_;
  std::shared_ptr<NetworkManager> network_;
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
  // The browser has removed the tab's target: marks it closed, and ends close()'s wait.
  void mark_removed(const std::string& reason);
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  Connection& connection() { return *connection_; }
  // Throws BrowserError saying what was being done when the tab has closed.
  void check_open(const std::string& doing) const;
  // Returns once the tab's current document has drawn for the first time (input sent
  // before then may be dropped), or after a bounded wait.
  Task<void> wait_until_painted();
  // Calls `function_source` with `this` bound to `object_id` and `args` as data.
  // Throws BrowserError when the script throws (a ScriptError) or the call fails.
  Task<boost::json::object> call_function_on(const std::string& object_id,
                                             const std::string& function_source,
                                             boost::json::array args, bool return_by_value,
                                             Millis limit = kCommandTimeout);

  // Page:
  Task<void> goto_url(const std::string& url, Millis timeout) override;
  Task<void> wait_for_network_idle(Millis timeout) override;
  void on_response(ResponseHandler handler) override;
  Task<std::shared_ptr<Element>> wait_for_selector(const Selector& selector,
                                                   Millis timeout) override;
  Task<boost::json::value> evaluate(const std::string& function_source,
                                    const boost::json::value& arg) override;
  Task<void> keyboard_type(const std::string& text, Millis delay) override;
  Task<void> keyboard_press(const std::string& key) override;
  Task<void> wait_for_timeout(Millis duration) override;
  void on_dialog(DialogHandler handler) override { dialog_handler_ = std::move(handler); }
  Task<bool> responds_within(Millis timeout) override;
  void crash() override;
  Task<void> close() override;
  bool is_closed() const override { return closed_; }

  // A child of this tab, or of one of its children, has been attached as the session
  // named in `params` (Target.attachedToTarget): tracks its network traffic, asks for its
  // own children, and lets it run.
  void attach_child(const boost::json::object& params);
  // The child session `session_id` has gone: it is forgotten. Unknown sessions are ignored.
  void detach_child(const std::string& session_id);

  // SessionListener:
  void on_event(const std::string& method, const boost::json::object& params) override;
  void on_disconnected() override;

 private:
  // A command of this tab's session; a closed tab's failure names the closing.
  Task<boost::json::object> call(const std::string& method, boost::json::object params = {});
  Task<boost::json::object> call_within(Millis timeout, const std::string& method,
                                        boost::json::object params);
  // Calls `function_source` on the page's global object with `args`; both commands end
  // by `deadline`.
  Task<boost::json::object> call_on_global(const std::string& function_source,
                                           boost::json::array args, bool return_by_value,
                                           std::chrono::steady_clock::time_point deadline);
  // The first visible element matching `selector`, or null; gives up at `deadline`.
  Task<std::shared_ptr<Element>> find_visible(const Selector& selector,
                                              std::chrono::steady_clock::time_point deadline);
  // Presses and releases the key `name` (see key_definition). Throws BrowserError.
  Task<void> dispatch_key(const std::string& name);

  void remember_dom_content_loaded(const std::string& loader_id);
  // Accepts the dialog described by `params` and tells the dialog handler.
  void answer_dialog(const boost::json::object& params);

  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<NetworkManager> network_;
  ChangeNotifier changed_;
  bool closed_ = false;
  bool removed_ = false;  // the browser has removed the target (a crashed one stays till then)
  bool painted_ = true;   // the main frame's current document has drawn
  std::string close_reason_;
  ResponseHandler response_handler_;
  DialogHandler dialog_handler_;
  // Attached frames and workers, by session id.
  std::map<std::string, std::unique_ptr<ChildTarget>> children_;

  // Loaders whose document has reached DOMContentLoaded, newest last.
  std::deque<std::string> dom_content_loaded_;
};

}  // namespace marlowen::browser
