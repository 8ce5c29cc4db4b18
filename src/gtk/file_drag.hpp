// File drags from the desktop onto a window's view: the paths go to the
// page as the events "window-drag-enter", "-over", "-leave" and "-drop"
// (and to the shell as FileDrag window events), and WebKit never sees the
// drop (it would open the file in the view). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;  // NOLINT(modernize-use-using): the C library's own spelling

namespace tessaro::gtk {

class FileDrag {
 public:
  // Tells the page (and the shell) one drag event with its JSON payload.
  using Report = std::function<void(const char* event, const std::string& payload)>;
  using Post = std::function<void(std::function<void()>)>;

  // Connects the drag signals of `view`, which must not outlive the result.
  [[nodiscard]] static std::shared_ptr<FileDrag> connect(WebKitWebView* view, Report report, Post post);
  // The window is going: a leave still on its way is not told.
  void close() { closed = true; }

  // For the view's signals.
  WebKitWebView* view = nullptr;
  Report report;
  Post post;
  bool closed = false;
  // The paths come with the data, which is asked for at the first motion
  // and at the drop.
  bool entered = false;
  bool dropping = false;
  std::weak_ptr<FileDrag> self;
};

}  // namespace tessaro::gtk
