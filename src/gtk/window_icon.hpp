// The program's icon for every window that sets none of its own: the
// 32 by 32 pixels of config/icons/32x32.png, decoded at build time
// (tools/icon-gen), so the window list shows it without a file or an
// installed theme.
#pragma once

namespace tessaro::gtk {

inline constexpr int kWindowIconSize = 32;
extern const unsigned char kWindowIconRgba[kWindowIconSize * kWindowIconSize * 4];

// Main thread, after GTK is up: makes it the default icon of every window.
void set_default_window_icon();

}  // namespace tessaro::gtk
