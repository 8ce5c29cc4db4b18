/*
 * Turns GTK's drag signals on a web view into events with JSON payloads, handed to the `report`
 * callback. The first motion asks for the URI list, and the answer, arriving in the data signal,
 * becomes the enter event; further motions report over. A drop asks for the data once more, and
 * `dropping` tells the data handler which of the two requests it is answering. The handlers share
 * one FileDrag through a raw pointer, while a posted leave holds it weakly.
 */
#include "gtk/file_drag.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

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

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* d = static_cast<FileDrag*>(data);
  if (!offers_uri_list(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!d->entered) {
    d->entered = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    d->report("window-drag-over", "{}");
  }
  return TRUE;
}

// GTK says "leave" just before "drop" too: the leave is told from the
// loop, once it is clear that no drop followed.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto* d = static_cast<FileDrag*>(data);
  if (!d->entered || !offers_uri_list(context)) return;
  d->post([weak = d->self] {
    const std::shared_ptr<FileDrag> now = weak.lock();
    // Covers both orders after a drop: `dropping` is still true while the data is awaited, and
    // `entered` is already false once the data came. Either way no leave follows the drop.
    if (!now || now->closed || now->dropping || !now->entered) return;
    now->entered = false;
    now->report("window-drag-leave", "null");
  });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* d = static_cast<FileDrag*>(data);
  if (!offers_uri_list(context)) return FALSE;
  d->dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
                  gpointer data) {
  auto* d = static_cast<FileDrag*>(data);
  // File names on Linux need not be UTF-8, and a strict dump throws on such bytes; here they
  // become the replacement character.
  const std::string payload =
      nlohmann::json{{"paths", paths_of(selection)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Ends the signal here, so that WebKit's own handler does not get the data.
  g_signal_stop_emission_by_name(d->view, "drag-data-received");
  if (d->dropping) {
    d->dropping = false;
    d->entered = false;
    gtk_drag_finish(context, TRUE, FALSE, time);
    d->report("window-drag-drop", payload);
  } else {
    d->report("window-drag-enter", payload);
  }
}

}  // namespace

std::shared_ptr<FileDrag> FileDrag::connect(WebKitWebView* view, Report report, Post post) {
  auto drag = std::make_shared<FileDrag>();
  drag->view = view;
  drag->report = std::move(report);
  drag->post = std::move(post);
  drag->self = drag;
  FileDrag* d = drag.get();
  g_signal_connect(view, "drag-motion", G_CALLBACK(&on_drag_motion), d);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&on_drag_leave), d);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drag_drop), d);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_drag_data), d);
  return drag;
}

}  // namespace tessaro::gtk
