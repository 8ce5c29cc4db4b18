#!/usr/bin/env python3
"""The yardstick of the window benchmark: the least a GTK 3 window with a
WebKit view can be. One window of the main window's size and paper colour,
showing a static page of a heading and two lines, shown at once; nothing
else runs. Arguments: the window's x and y on the screen."""

import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

PAGE = """<!doctype html>
<html lang="de"><head><meta charset="utf-8"><style>
body { margin: 0; padding: 24px 20px; background: #fbf9f6; color: #1f2a37; font: 16px/1.45 sans-serif; }
h1 { font-size: 18px; margin: 0 0 6px; }
p { margin: 0 0 10px; color: #5b6573; }
</style></head><body>
<h1>Ihr Reisebüro</h1>
<p>Alles erledigt. Neue Unterlagen werden automatisch übertragen.</p>
<p>Reisen der letzten Tage</p>
</body></html>
"""


def main():
    x, y = (int(sys.argv[1]), int(sys.argv[2])) if len(sys.argv) > 2 else (0, 0)
    window = Gtk.Window(title="Yardstick")
    window.set_default_size(460, 680)
    window.move(x, y)
    view = WebKit2.WebView()
    paper = Gdk.RGBA()
    paper.parse("#fbf9f6")
    view.set_background_color(paper)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)
    view.load_html(PAGE, "about:blank")
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
