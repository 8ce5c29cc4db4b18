/*
 * Opens and tracks GTK windows that each hold one web view, and turns their GTK signals into
 * WindowEvent reports. create fills a NativeWindow, connects the signals with a plain pointer to
 * it and starts the load; the record stays in windows_ until the destroy signal brings it to
 * forget. close takes the same way, as it only destroys the widget. labels_ mirrors the keys of
 * windows_ under m_, so exists can answer on another thread while windows_ is left to the main
 * thread.
 */
#include "gtk/web_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "gtk/page_scheme.hpp"

namespace tessaro::gtk {
namespace {

// "#RRGGBB" only: the colour goes into a style sheet.
bool plain_colour(const std::string& colour) {
  // "#1A2b3C" passes, "#fff" fails on its length. A brace or semicolon let through here would
  // change the meaning of the sheet that create builds from the colour.
  if (colour.size() != 7 || colour[0] != '#') return false;
  return colour.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // One signal covers both kinds of change, so the last values decide which to report. The record
  // starts at -1 by -1 and INT_MIN, which makes the first event count as a resize and a move.
  const bool resized = event->width != w->width || event->height != w->height;
  const bool moved = event->x != w->x || event->y != w->y;
  w->width = event->width;
  w->height = event->height;
  w->x = event->x;
  w->y = event->y;
  if (resized) w->owner->report(*w, WindowEvent::Resized);
  if (moved) w->owner->report(*w, WindowEvent::Moved);
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->owner->report(*w, WindowEvent::FocusChanged);
  return FALSE;
}

void on_after_paint(GdkFrameClock* clock, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // The clock signals every frame, so the handler takes itself off after one; the zero then tells
  // on_destroy that nothing is left to disconnect.
  g_signal_handler_disconnect(clock, w->after_paint);
  w->after_paint = 0;
  w->first_frame_seen = true;
  w->owner->first_frame_hook()(w->label);
}

void on_map(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // on_after_paint calls the hook without a test of its own and relies on this check for an empty
  // one.
  if (w->first_frame_seen || !w->owner->first_frame_hook()) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (clock == nullptr) return;
  w->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(&on_after_paint), w);
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // A window closed between its map and its first frame still has the clock handler connected,
  // with w as its data. It must go before the record does.
  if (w->after_paint != 0) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) g_signal_handler_disconnect(clock, w->after_paint);
  }
  w->owner->forget(*w);
}

}  // namespace

// Returns nothing on success and the reason otherwise. The three refusals come before any widget
// is made or the label is entered, so a refused call leaves no window behind.
std::optional<std::string> WebWindows::create(const WindowSpec& spec, const std::string& address) {
  if (windows_.count(spec.label) != 0) return "a window " + spec.label + " is open already";
  if (!plain_colour(spec.background)) return "background colour not of the form #RRGGBB: " + spec.background;
  auto native = std::make_unique<NativeWindow>();
  NativeWindow* w = native.get();
  w->owner = this;
  w->label = spec.label;
  w->content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  w->page_messages = connect_page_bridge(
      w->content.get(), [this, label = spec.label](std::optional<std::string> text, std::shared_ptr<PageReply> reply) {
        options_.on_page_message(label, std::move(text), std::move(reply));
      });
  if (w->page_messages == 0) return "the page bridge could not be registered";

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(w->content.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_extras ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Our pages are small and mostly still: drawn by the processor they come
  // up about 250 ms sooner after the window maps, each frame costs one
  // thread instead of a GL context and its workers in both processes (with
  // software GL, about 25 wake-ups a frame), and a window that waits hidden
  // for its page shows its content with its first frame.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // plain_colour let only a form through that gdk_rgba_parse reads, so its result is not looked
  // at.
  GdkRGBA paper;
  gdk_rgba_parse(&paper, spec.background.c_str());
  webkit_web_view_set_background_color(w->view, &paper);
  keep_to_our_pages(w->view);
  w->drag = FileDrag::connect(
      w->view,
      [this, w](const char* event, const std::string& payload) {
        report(*w, WindowEvent::FileDrag);
        deliver_event(w->view, event, payload);
      },
      options_.post);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  GdkGeometry hints{};
  hints.min_width = spec.min_width;
  hints.min_height = spec.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string sheet = "window { background-color: " + spec.background + "; }";
  gtk_css_provider_load_from_data(css, sheet.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Showing the window later does not reach its children, so the view is marked visible here.
  // Nothing appears until the window itself is shown.
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "configure-event", G_CALLBACK(&on_configure), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&on_focus), w);
  g_signal_connect(w->window, "map", G_CALLBACK(&on_map), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&on_destroy), w);

  {
    std::lock_guard g(m_);
    labels_.insert(spec.label);
  }
  // Moving the unique_ptr leaves the record where it is, so the pointers held by the signal
  // handlers and the drag callback stay valid.
  windows_.emplace(spec.label, std::move(native));
  webkit_web_view_load_uri(w->view, address.c_str());
  return std::nullopt;
}

bool WebWindows::exists(std::string_view label) const {
  std::lock_guard g(m_);
  return labels_.find(label) != labels_.end();
}

// Do not keep the pointer across a return to the main loop: once the window is destroyed, forget
// has the record freed from there.
NativeWindow* WebWindows::find(std::string_view label) const {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::optional<bool> WebWindows::visible(std::string_view label) const {
  const NativeWindow* w = find(label);
  if (w == nullptr) return std::nullopt;
  return gtk_widget_get_visible(w->window) != FALSE;
}

bool WebWindows::show(std::string_view label) {
  NativeWindow* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  return true;
}

bool WebWindows::focus(std::string_view label) {
  NativeWindow* w = find(label);
  if (w == nullptr) return false;
  // Presenting also shows a window that is still hidden.
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool WebWindows::unminimise(std::string_view label) {
  NativeWindow* w = find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool WebWindows::close(std::string_view label) {
  NativeWindow* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_destroy(w->window);  // "destroy" forgets it
  return true;
}

GtkWindow* WebWindows::main_window() const {
  NativeWindow* main = find(kMainWindow);
  return main != nullptr ? GTK_WINDOW(main->window) : nullptr;
}

void WebWindows::deliver(const std::optional<std::string>& label, const std::string& event,
                         const std::string& payload) {
  for (const auto& [name, window] : windows_) {
    if (label && *label != name) continue;
    // Asked per window and only after the label matched, so a state one page holds already does
    // not keep it from another.
    if (!sent_.admit(name, event, payload)) continue;
    deliver_event(window->view, event, payload);
  }
}

void WebWindows::report(const NativeWindow& w, WindowEvent event) const {
  if (options_.on_event) options_.on_event(w.label, event);
}

void WebWindows::forget(NativeWindow& w) {
  w.drag->close();
  // The content manager is reference counted and the handler's closure holds this, so the
  // connection is cut here instead of being left to the manager's last reference.
  g_signal_handler_disconnect(w.content.get(), w.page_messages);
  // A copy, because the label is needed for the last report, after the record has been given away.
  const std::string label = w.label;
  {
    std::lock_guard g(m_);
    labels_.erase(label);
  }
  sent_.forget(label);
  // The record goes from the loop: GTK is still inside its signals.
  auto found = windows_.find(label);
  if (found != windows_.end()) {
    // std::function needs a closure that can be copied, which a captured unique_ptr would prevent;
    // hence the change to a shared_ptr.
    std::shared_ptr<NativeWindow> gone(std::move(found->second));
    windows_.erase(found);
    post([gone] {});
  }
  // Reported last, when find and exists no longer know the label, so the handler sees the window
  // as gone.
  if (options_.on_event) options_.on_event(label, WindowEvent::Destroyed);
}

}  // namespace tessaro::gtk
