#include "gtk/window_icon.hpp"

#include <gtk/gtk.h>

namespace tessaro::gtk {

void set_default_window_icon() {
  // The pixels are static: the image only borrows them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                             kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace tessaro::gtk
