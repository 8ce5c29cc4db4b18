#!/usr/bin/python3
"""Loads a layout fixture that uses the pages' stylesheet in WebKitGTK (the
engine of the program's windows, whose layout differs from chromium's in
places) and prints the title its script sets: "ok", or what it found wrong.

Usage: webkit_layout.py FIXTURE.html
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def main():
    path = sys.argv[1]
    window = Gtk.Window()
    window.set_default_size(460, 680)
    view = WebKit2.WebView()
    window.add(view)
    answer = []

    def on_title(*_):
        title = view.get_title()
        if title:
            answer.append(title)
            Gtk.main_quit()

    view.connect("notify::title", on_title)
    view.load_uri(GLib.filename_to_uri(path, None))
    window.show_all()
    GLib.timeout_add_seconds(20, Gtk.main_quit)
    Gtk.main()
    if not answer:
        sys.exit("the fixture set no title within 20 s")
    print(answer[0])


if __name__ == "__main__":
    main()
