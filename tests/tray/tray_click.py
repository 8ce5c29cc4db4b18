#!/usr/bin/python3
"""Clicks one entry of a program's tray menu the way a tray host does, and
says how long the program took to answer: the click itself (dbusmenu's
Event) and a read of the menu right after it (GetLayout, answered by the
program's main thread once it is free again).

    tray_click.py PID LABEL_SUFFIX

The entry is the first whose label ends with LABEL_SUFFIX. Prints
"click_ms layout_ms" on success. Needs the session bus that the program and
a StatusNotifierWatcher stand-in (sni_watcher.py) share.
"""
import sys
import time

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
PROPS = "org.freedesktop.DBus.Properties"
MENU_IFACE = "com.canonical.dbusmenu"


def item_of(bus, pid):
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    for item in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS):
        name, _, path = str(item).partition("/")
        if bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", "s", [name]) == pid:
            return name, "/" + path
    return None


def main(argv):
    pid, suffix = int(argv[1]), argv[2]
    bus = dbus.SessionBus()
    end = time.monotonic() + 30
    found = None
    while found is None and time.monotonic() < end:
        try:
            found = item_of(bus, pid)
        except dbus.DBusException:
            pass
        if found is None:
            time.sleep(0.1)
    if found is None:
        print("no tray item", file=sys.stderr)
        return 1
    name, path = found
    item = bus.get_object(name, path)
    menu = bus.get_object(name, item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=PROPS))
    entry = None
    while entry is None and time.monotonic() < end:
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        for cid, props, _ in children:
            if str(props.get("label", "")).endswith(suffix):
                entry = int(cid)
                break
        if entry is None:
            time.sleep(0.1)
    if entry is None:
        print(f"no menu entry ending in {suffix!r}", file=sys.stderr)
        return 1
    t0 = time.monotonic()
    menu.Event(dbus.Int32(entry), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
               dbus_interface=MENU_IFACE, timeout=120)
    t1 = time.monotonic()
    # The click is answered from the loop; the next read waits for it.
    time.sleep(0.2)
    t2 = time.monotonic()
    menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE, timeout=120)
    t3 = time.monotonic()
    print(f"{(t1 - t0) * 1000:.0f} {(t3 - t2) * 1000:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
