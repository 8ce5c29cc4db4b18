#!/usr/bin/python3
"""A notification server for a private session bus that owns the name
org.freedesktop.Notifications and never answers a Notify call: the caller's
reply stays pending until its own timeout. Each call is counted in the file
named by the first argument (one line per call, "summary<TAB>body"), so a
test can tell that the notification was handed over.

    silent_notifier.py CALLS_FILE

Runs until killed; prints "ready" on stdout once it owns its name.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Silent(dbus.service.Object):
    def __init__(self, bus, calls_file):
        super().__init__(bus, PATH)
        self.calls_file = calls_file
        self.held = []  # the reply callbacks, kept so the calls stay open

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply=None, error=None):
        with open(self.calls_file, "a", encoding="utf-8") as f:
            f.write(f"{summary}\t{body}\n")
        self.held.append((reply, error))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("silent", "tessaro-tests", "1", "1.2")


def main(argv):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Silent(bus, argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    sys.exit(main(sys.argv))
