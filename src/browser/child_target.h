// A tab's child targets: its frames from other sites (out of process) and its workers,
// and theirs in turn, each attached as a flattened session of its own. Internal to the
// driver; users see their responses through browser.h's Page::on_response.
//
// Ownership: a tab owns its ChildTargets, which own each ChildTarget; all share the
// connection. Threading: the event loop's thread only.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>

#include "browser/browser.h"
#include "browser/connection.h"
#include "browser/network_manager.h"

namespace marlowen::browser {

// Auto-attachment of a tab's (and a child's) frames from other sites and workers: each
// child waits until it has been set up, so that none of its requests is missed.
boost::json::object auto_attach_params();

class ChildTargets;

// A frame of another site or a worker of a tab. Its responses reach the tab's response
// handler; its body reads go to its own session. Owned by its tab's ChildTargets, which it
// passes the attachments and detachments of its own children to.
class ChildTarget : public SessionListener {
 public:
  ChildTarget(ChildTargets& owner, std::shared_ptr<Connection> connection, std::string session_id,
              NetworkManager& tab_network);
  ~ChildTarget() override;
  ChildTarget(const ChildTarget&) = delete;
  ChildTarget& operator=(const ChildTarget&) = delete;

  NetworkManager& network() { return *network_; }

  // SessionListener:
  void on_event(const std::string& method, const boost::json::object& params) override;
  void on_disconnected() override;

 private:
  ChildTargets& owner_;
  std::shared_ptr<Connection> connection_;
  std::string session_id_;
  std::shared_ptr<NetworkManager> network_;
};

// The attached children of one tab, by session id.
class ChildTargets {
 public:
  // `tab_network` is the tab's own network manager; it must outlive this.
  ChildTargets(std::shared_ptr<Connection> connection, NetworkManager& tab_network);
  ChildTargets(const ChildTargets&) = delete;
  ChildTargets& operator=(const ChildTargets&) = delete;

  // A child of the tab, or of one of its children, has been attached as the session
  // named in `params` (Target.attachedToTarget): tracks its network traffic, asks for its
  // own children, and lets it run. Ignored once closed, and for a session without a name
  // or already attached.
  void attach(const boost::json::object& params);
  // The child session `session_id` has gone: its pending commands fail and it is
  // forgotten. Unknown sessions are ignored.
  void detach(const std::string& session_id);
  // Hands the responses of every child, present and later, to `handler`.
  void on_response(Page::ResponseHandler handler);
  // The tab has closed: fails every child's pending commands with `cause` and forgets
  // the children. Later attachments are ignored. Idempotent.
  void close(const BrowserError& cause);

 private:
  std::shared_ptr<Connection> connection_;
  NetworkManager& tab_network_;
  Page::ResponseHandler response_handler_;
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<ChildTarget>> children_;
};

}  // namespace marlowen::browser
