// The driver's element handles: remote object references to a tab's elements, how a tab
// finds a visible one, and what clicking, filling and typing into one does. Internal to
// the driver; users see them through browser.h's Element and Page::wait_for_selector.
//
// Ownership: an element handle shares its tab, and releases its remote object when it
// dies. Threading: the event loop's thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "browser/browser.h"
#include "browser/connection.h"

namespace marlowen::browser {

class PageImpl;

// Releases a remote object reference when the caller's scope ends, however it ends.
class RemoteObjectRelease {
 public:
  RemoteObjectRelease(Connection& connection, std::string session, std::string object_id)
      : connection_(connection), session_(std::move(session)), object_id_(std::move(object_id)) {}
  ~RemoteObjectRelease() {
    if (!object_id_.empty()) {
      connection_.send("Runtime.releaseObject", {{"objectId", object_id_}}, session_);
    }
  }

 private:
  Connection& connection_;
  std::string session_;
  std::string object_id_;
};

// Waits until an element of `page` matching `selector` is visible and returns it; see
// Page::wait_for_selector. Throws BrowserError (kTimeout) after `timeout`, which bounds the whole
// wait, a query in progress included; BrowserError for a selector the page rejects and
// when the tab closes.
Task<std::shared_ptr<Element>> wait_for_selector(std::shared_ptr<PageImpl> page,
                                                 const Selector& selector, Millis timeout);

}  // namespace marlowen::browser
