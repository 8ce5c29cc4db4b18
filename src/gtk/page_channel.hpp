// The bridge between a web view and the core: the injected bridge script
// and its script message handler on the way in, `deliver` on the way out.
// A page's message is taken out of WebKit's signal at once; its reply
// object is kept until the answer comes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// NOLINTBEGIN(modernize-use-using): the C library's own spelling
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
// NOLINTEND(modernize-use-using)

namespace tessaro::gtk {

// One page call's reply channel (main thread). A reply that goes
// unanswered (the loop ended first) is released, and the page's promise is
// left to its page.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  // Answers once; later answers are dropped.
  void send(const std::string& answer_json);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// A message from a page: its text (none when it is not JSON) and where the
// answer goes. Runs inside WebKit's signal: hand the work on to the loop.
using PageMessage = std::function<void(std::optional<std::string> text, std::shared_ptr<PageReply> reply)>;

// Injects the bridge script into `content` and routes the page's messages
// to `on_message`. Returns the signal handler's id, which the window
// disconnects when it goes; 0 when the handler could not be registered.
[[nodiscard]] unsigned long connect_page_bridge(WebKitUserContentManager* content, PageMessage on_message);

// Main thread: calls the bridge's `__deliver` with the event's name and its
// JSON text as arguments, never as script text.
void deliver_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace tessaro::gtk
