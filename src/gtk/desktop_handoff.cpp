/*
 * Wraps one GIO launch and one GTK clipboard call so that both report alike: nothing on success, a
 * text on failure.
 */
#include "gtk/desktop_handoff.hpp"

#include <gtk/gtk.h>

#include "gtk/glib_ref.hpp"

namespace tessaro::gtk {

std::optional<std::string> open_with_default_handler(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error) != FALSE) return std::nullopt;
  return error_text(error, "no program opens the address");
}

std::optional<std::string> put_on_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return "no clipboard";
  // GTK copies the text during the call, so `text` need not outlive it.
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  return std::nullopt;
}

}  // namespace tessaro::gtk
