// File drags from the desktop onto a window: the paths go to the page as
// the events "window-drag-enter", "-over", "-leave" and "-drop" (and to the
// shell as FileDrag window events), and WebKit never sees the drop (it
// would open the file in the view).
#pragma once

namespace tessaro::gtk {

struct NativeWindow;

// Connects the drag signals of the window's view (main thread).
void connect_file_drag(NativeWindow& w);

}  // namespace tessaro::gtk
