#include "gtk/file_drag.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "gtk/web_windows.hpp"

namespace tessaro::gtk {
namespace {

std::vector<std::string> paths_of(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path != nullptr && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void drag_event(const NativeWindow& w, const char* event, const std::string& payload) {
  w.owner->report(w, WindowEvent::FileDrag);
  deliver_event(w.view, event, payload);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (!offers_uri_list(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!w->drag_entered) {
    w->drag_entered = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    drag_event(*w, "window-drag-over", "{}");
  }
  return TRUE;
}

// GTK says "leave" just before "drop" too: the leave is told from the
// loop, once it is clear that no drop followed.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (!w->drag_entered || !offers_uri_list(context)) return;
  WebWindows* windows = w->owner;
  windows->post([windows, label = w->label] {
    NativeWindow* now = windows->find(label);
    if (now == nullptr || now->dropping || !now->drag_entered) return;
    now->drag_entered = false;
    drag_event(*now, "window-drag-leave", "null");
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  if (!offers_uri_list(context)) return FALSE;
  w->dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  const std::string payload =
      nlohmann::json{{"paths", paths_of(selection)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  g_signal_stop_emission_by_name(w->view, "drag-data-received");
  if (w->dropping) {
    w->dropping = false;
    w->drag_entered = false;
    gtk_drag_finish(context, TRUE, FALSE, time);
    drag_event(*w, "window-drag-drop", payload);
  } else {
    drag_event(*w, "window-drag-enter", payload);
  }
}

}  // namespace

void connect_file_drag(NativeWindow& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(&on_drag_motion), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(&on_drag_leave), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(&on_drag_drop), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&on_drag_data), &w);
}

}  // namespace tessaro::gtk
