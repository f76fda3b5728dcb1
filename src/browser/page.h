// The driver's tab: one flattened protocol session attached to a page target, with its
// navigation, scripts, dialogs and life. Its network traffic is its NetworkManager's, its
// element wait and element handles are element.cpp's, its keys and clicks input.h's and
// its frames from other sites and workers child_target.h's. Internal to the driver; users
// see it through browser.h's Page.
//
// Ownership: a PageImpl is shared by its users and its elements; it owns its network
// manager, its child targets, its keyboard and its mouse, and shares the connection.
// Threading: the event loop's thread only.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "browser/child_target.h"
#include "browser/connection.h"
#include "browser/input.h"
#include "browser/network_manager.h"

namespace marlowen::browser {

class PageImpl : public Page,
                 public SessionListener,
                 public std::enable_shared_from_this<PageImpl> {
 public:
  // Attaches to nothing itself: `session_id` must be a session attached to `target_id`.
  PageImpl(std::shared_ptr<Connection> connection, std::string target_id, std::string session_id);
  ~PageImpl() override;
  // Its keyboard and mouse hold `this`.
  PageImpl(const PageImpl&) = delete;
  PageImpl& operator=(const PageImpl&) = delete;

  // Starts listening and enables the domains the driver uses, then waits (a bounded
  // time) for the tab to draw its first frames: a window that has not yet been shown
  // drops input. Throws BrowserError.
  Task<void> start();
  // Marks the tab closed, `cause` being what every later call throws, and wakes every
  // waiter. Idempotent: the first cause stays.
  void mark_closed(const BrowserError& cause);
  // The browser has removed the tab's target: marks it closed, and ends close()'s wait.
  void mark_removed(const BrowserError& cause);
  const std::string& target_id() const { return target_id_; }
  const std::string& session_id() const { return session_id_; }
  Connection& connection() { return *connection_; }
  // Throws the tab's closing cause, saying what was being done, when the tab has closed.
  void check_open(const std::string& doing) const;
  // Returns once the tab's current document has drawn for the first time (input sent
  // before then may be dropped), or after a bounded wait.
  Task<void> wait_until_painted();
  // Calls `function_source` with `this` bound to `object_id` and `args` as data.
  // Throws BrowserError when the script throws (of kind kScript) or the call fails.
  Task<boost::json::object> call_function_on(const std::string& object_id,
                                             const std::string& function_source,
                                             boost::json::array args, bool return_by_value,
                                             Millis limit = COMMAND_TIMEOUT);
  // Calls `function_source` on the page's global object with `args`; both commands end
  // by `deadline`. Throws as call_function_on does.
  Task<boost::json::object> call_on_global(const std::string& function_source,
                                           boost::json::array args, bool return_by_value,
                                           std::chrono::steady_clock::time_point deadline);
  // Clicks as a user's mouse does; see Mouse.
  Mouse& mouse() { return mouse_; }
  // The browser has made the tab `target_id`, which this one opened: close_opened_tabs
  // closes it.
  void opened_tab(std::string target_id) { opened_tabs_.push_back(std::move(target_id)); }

  // Page:
  Task<void> goto_url(const std::string& url, Millis timeout) override;
  Task<void> wait_for_network_idle(Millis timeout) override;
  void on_response(ResponseHandler handler) override;
  // In element.cpp, with the element handles it makes.
  Task<std::shared_ptr<Element>> wait_for_selector(const Selector& selector,
                                                   Millis timeout) override;
  Task<boost::json::value> evaluate(const std::string& function_source,
                                    const boost::json::value& arg, Millis timeout) override;
  Task<void> keyboard_type(const std::string& text, Millis delay) override;
  Task<void> keyboard_press(const std::string& key) override;
  Task<void> click_at(double x, double y) override;
  Task<int> close_opened_tabs() override;
  Task<void> wait_for_timeout(Millis duration) override;
  void on_dialog(DialogHandler handler) override { dialog_handler_ = std::move(handler); }
  Task<bool> responds_within(Millis timeout) override;
  Task<std::string> screenshot_png(Millis timeout) override;
  Task<std::string> document_html(Millis timeout) override;
  void test_crash() override;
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
  // call(), as the keyboard and the mouse send their commands.
  SendCommand send_command();

  void remember_dom_content_loaded(const std::string& loader_id);
  // Accepts the dialog described by `params` and tells the dialog handler.
  void answer_dialog(const boost::json::object& params);

  std::shared_ptr<Connection> connection_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<NetworkManager> network_;
  ChangeNotifier changed_;
  bool closed_ = false;
  std::optional<BrowserError> close_cause_;  // set when closed_
  bool removed_ = false;  // the browser has removed the target (a crashed one stays till then)
  bool painted_ = true;   // the main frame's current document has drawn
  DialogHandler dialog_handler_;
  // Attached frames and workers.
  ChildTargets children_;
  Keyboard keyboard_;
  Mouse mouse_;

  // Tabs this one opened that close_opened_tabs has not closed yet, by target id.
  std::vector<std::string> opened_tabs_;
  // Loaders whose document has reached DOMContentLoaded, newest last.
  std::deque<std::string> dom_content_loaded_;
};

}  // namespace marlowen::browser
