#!/usr/bin/python3
"""Shows a fixture of tests/window/spoken/ in a WebKitGTK window of its own
and reads it through AT-SPI the way tests/window/screen_reader.py reads the
program's window. Each case of the fixture (an element with data-word and
data-lost) says whether WebKit leaves its word out of the tree; prints "ok"
when WebKit still does exactly that, else one line per case it does not.

Usage: webkit_tree.py FIXTURE.html   (on a display, with the accessibility
bus on the session bus)
"""
import html.parser
import subprocess
import sys
import time

import screen_reader

WINDOW_TITLE = "webkit-tree"


def host(path):
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2

    window = Gtk.Window(title=WINDOW_TITLE)
    window.set_default_size(460, 680)
    view = WebKit2.WebView()
    window.add(view)
    view.load_uri(GLib.filename_to_uri(path, None))
    window.show_all()
    Gtk.main()


class Cases(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.cases = []

    def handle_starttag(self, tag, attrs):
        found = dict(attrs)
        if "data-word" in found:
            self.cases.append((found["data-name"], found["data-word"], found["data-lost"] == "true"))


def read(path):
    cases = Cases()
    with open(path, encoding="utf-8") as fixture:
        cases.feed(fixture.read())
    shown = subprocess.Popen([sys.executable, __file__, "--host", path])
    try:
        # The page is read once every case's control or word that stays has
        # arrived and two readings in a row agree.
        kept = [word for _, word, lost in cases.cases if not lost]
        until = time.monotonic() + screen_reader.DEADLINE_S
        heard, seen = None, None
        while time.monotonic() < until:
            try:
                frame = screen_reader.window(WINDOW_TITLE)
                heard = screen_reader.lines(frame) if frame is not None else None
            except screen_reader.Gone:
                heard = None
            if heard is not None and heard == seen and all(any(w in line for line in heard) for w in kept):
                break
            seen = heard
            time.sleep(screen_reader.POLL_S)
        heard = heard or []
        wrong = []
        for name, word, lost in cases.cases:
            said = any(word in line for line in heard)
            if said == lost:
                wrong.append(f"{name}: WebKit {'reads' if said else 'leaves out'} {word}")
        print("\n".join(wrong) if wrong else "ok", flush=True)
        if wrong:
            print("read: " + " | ".join(heard), flush=True)
    finally:
        shown.terminate()
        shown.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--host":
        host(sys.argv[2])
    else:
        read(sys.argv[1])
