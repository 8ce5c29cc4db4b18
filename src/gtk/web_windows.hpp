// The program's windows: GTK 3 top-level windows each holding one
// WebKitGTK view of one of our pages, kept by label. Main thread only,
// except `exists`.
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gtk/file_drag.hpp"
#include "gtk/glib_ref.hpp"
#include "gtk/page_channel.hpp"
#include "platform/shell.hpp"
#include "shell/window/page_events.hpp"

// NOLINTBEGIN(modernize-use-using): the C library's own spelling
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
// NOLINTEND(modernize-use-using)

namespace tessaro::gtk {

class WebWindows;

struct NativeWindow {
  WebWindows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GRef<WebKitUserContentManager> content;
  unsigned long page_messages = 0;
  int width = -1;
  int height = -1;
  int x = INT_MIN;
  int y = INT_MIN;
  bool first_frame_seen = false;
  unsigned long after_paint = 0;
  std::shared_ptr<FileDrag> drag;
};

struct WebWindowsOptions {
  bool developer_extras = false;
  bool console_to_stdout = false;
  // Any thread: runs the closure on the main thread later.
  std::function<void(std::function<void()>)> post;
  // What the window system reports of a window.
  std::function<void(std::string_view label, WindowEvent event)> on_event;
  // A page's message, still inside WebKit's signal.
  std::function<void(const std::string& label, std::optional<std::string> text, std::shared_ptr<PageReply> reply)>
      on_page_message;
  // The first frame a window painted after it was shown (may be empty).
  std::function<void(std::string_view label)> on_first_frame;
};

class WebWindows {
 public:
  explicit WebWindows(WebWindowsOptions options) : options_(std::move(options)) {}
  WebWindows(const WebWindows&) = delete;
  WebWindows& operator=(const WebWindows&) = delete;

  // Creates the window of `spec`, hidden, loading `address`.
  [[nodiscard]] std::optional<std::string> create(const WindowSpec& spec, const std::string& address);
  // Any thread.
  [[nodiscard]] bool exists(std::string_view label) const;
  [[nodiscard]] NativeWindow* find(std::string_view label) const;
  [[nodiscard]] std::optional<bool> visible(std::string_view label) const;
  bool show(std::string_view label);
  bool focus(std::string_view label);
  bool unminimise(std::string_view label);
  bool close(std::string_view label);
  // The main window, the dialogs' parent (null when it is not open).
  [[nodiscard]] GtkWindow* main_window() const;
  // Sends the event to the window with `label`, or to every window; a
  // state a page holds already is not sent again.
  void deliver(const std::optional<std::string>& label, const std::string& event, const std::string& payload);

  // For the windows' own signals.
  void post(std::function<void()> task) const { options_.post(std::move(task)); }
  void report(const NativeWindow& w, WindowEvent event) const;
  [[nodiscard]] const std::function<void(std::string_view)>& first_frame_hook() const {
    return options_.on_first_frame;
  }
  // The window is being destroyed: its record goes.
  void forget(NativeWindow& w);

 private:
  WebWindowsOptions options_;
  std::map<std::string, std::unique_ptr<NativeWindow>, std::less<>> windows_;
  PageEvents sent_;
  // The labels of the open windows, for other threads.
  mutable std::mutex m_;
  std::set<std::string, std::less<>> labels_;
};

}  // namespace tessaro::gtk
