/*
 * Follows the child targets of a tab, each through its own session on the shared connection.
 * ChildTargets::attach creates a ChildTarget, which registers itself as its session's listener and
 * offers each event to its network manager first. Attachments and detachments it hears of go back
 * to the same ChildTargets, so grandchildren land in one flat map beside the children.
 */
#include "browser/child_target.h"

#include <boost/json.hpp>
#include <utility>

namespace marlowen::browser {

namespace json = boost::json;

namespace {

BrowserError frame_or_worker_gone() {
  return BrowserError(ErrorKind::kClosed, "the frame or worker has gone");
}

}  // namespace

json::object auto_attach_params() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

// --- ChildTarget ---

ChildTarget::ChildTarget(ChildTargets& owner, std::shared_ptr<Connection> connection,
                         std::string session_id, NetworkManager& tab_network)
    : owner_(owner),
      connection_(std::move(connection)),
      session_id_(std::move(session_id)),
      network_(std::make_shared<NetworkManager>(connection_, session_id_, &tab_network)) {
  connection_->add_listener(session_id_, this);
}

ChildTarget::~ChildTarget() {
  // The connection holds a bare pointer to this object, so it has to be dropped before the object
  // goes.
  connection_->remove_listener(session_id_);
  network_->close(frame_or_worker_gone());
}

void ChildTarget::on_event(const std::string& method, const json::object& params) {
  if (network_->handle_event(method, params)) return;
  if (method == "Target.attachedToTarget") {
    owner_.attach(params);
  } else if (method == "Target.detachedFromTarget") {
    owner_.detach(string_field(params, "sessionId"));
  }
}

void ChildTarget::on_disconnected() {
  network_->close(browser_gone(*connection_));
}

// --- ChildTargets ---

ChildTargets::ChildTargets(std::shared_ptr<Connection> connection, NetworkManager& tab_network)
    : connection_(std::move(connection)), tab_network_(tab_network) {}

void ChildTargets::attach(const json::object& params) {
  const std::string session = string_field(params, "sessionId");
  // A second child for the same session would replace the first in the map, and the first one's
  // destructor would then remove the listener the second had just registered.
  if (closed_ || session.empty() || children_.count(session)) return;
  auto child = std::make_unique<ChildTarget>(*this, connection_, session, tab_network_);
  child->network().on_response(response_handler_);
  child->network().request_enable();
  connection_->send("Target.setAutoAttach", auto_attach_params(), session);
  // Resuming comes last: commands leave in the order they were queued, so auto-attachment is
  // requested before the child runs.
  connection_->send("Runtime.runIfWaitingForDebugger", {}, session);
  children_[session] = std::move(child);
}

void ChildTargets::detach(const std::string& session_id) {
  connection_->fail_session(session_id, frame_or_worker_gone());
  children_.erase(session_id);
}

void ChildTargets::on_response(Page::ResponseHandler handler) {
  response_handler_ = std::move(handler);
  // Children attached later get the stored handler in attach().
  for (auto& [session, child] : children_) child->network().on_response(response_handler_);
}

void ChildTargets::close(const BrowserError& cause) {
  // Set first, so that attach() refuses newcomers from here on.
  closed_ = true;
  for (const auto& [session, child] : children_) connection_->fail_session(session, cause);
  children_.clear();
}

}  // namespace marlowen::browser
