#!/usr/bin/python3
"""The tray of the real program, seen from the desktop's side.

Runs inside a private session bus (dbus-run-session) with DISPLAY naming an
X server (Xvfb); scripts/test-tray sets both up. The program is started in
desktop mode on a data folder prepared for each case, with a portal address
that refuses every connection (so it is offline). The test then does what a
tray host does: a StatusNotifierWatcher stand-in takes the item's
registration, the menu is read over com.canonical.dbusmenu (GetLayout) and
clicked with its Event method. A notification server stand-in (dbusmock's
notification_daemon template) logs what reaches it, and for the cases of
SILENT_CASES a stand-in that takes every notification and never answers
(silent_notifier.py) stands in for a hung server; xclip reads the
CLIPBOARD.

    tray_blackbox.py EXECUTABLE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
NOTIFICATIONS = "org.freedesktop.Notifications"
# Nothing listens there: every portal request fails at once.
CLOSED_PORTAL = "http://127.0.0.1:9"
TOKEN = "tok-blackbox-1"
DEADLINE = 15.0

STATUS_DEFAULTS = {"enabled": True, "visible": True, "type": "standard"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def eventually(probe, what, timeout=DEADLINE):
    """Calls probe until it returns something true; returns that."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = probe()
        except dbus.DBusException as e:
            last = e
        else:
            if last:
                return last
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


# ---- the desktop's side ----


class Desktop:
    """The stand-ins on the private bus: watcher and notification server."""

    def __init__(self, work, silent=False):
        self.bus = dbus.SessionBus()
        self.notify_log = os.path.join(work, "notifications.log")
        self.silent_calls = os.path.join(work, "silent-calls.txt")
        self.procs = []
        watcher = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE, text=True
        )
        self.procs.append(watcher)
        check(watcher.stdout.readline().strip() == "ready", "the watcher stand-in did not start")
        if silent:
            server = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "silent_notifier.py"), self.silent_calls],
                stdout=subprocess.PIPE, text=True
            )
            self.procs.append(server)
            check(server.stdout.readline().strip() == "ready", "the silent notification server did not start")
        else:
            self.procs.append(
                subprocess.Popen(
                    ["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l",
                     self.notify_log],
                    stdout=subprocess.DEVNULL,
                )
            )
        eventually(lambda: self.bus.name_has_owner(NOTIFICATIONS), "the notification server stand-in")

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            proc.wait(timeout=5)

    def items(self):
        watcher = self.bus.get_object(WATCHER, "/StatusNotifierWatcher")
        return [str(i) for i in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPS)]

    def item_of(self, pid):
        """The registered item of the process `pid`: (bus name, object path)."""
        for item in self.items():
            name, _, path = item.partition("/")
            if self.bus.call_blocking(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", "s", [name]
            ) == pid:
                return name, "/" + path
        return None

    def notifications(self):
        """The (summary, body) of every Notify call so far."""
        if not os.path.exists(self.notify_log):
            return []
        found = []
        with open(self.notify_log, encoding="utf-8") as f:
            for line in f:
                # "<time> Notify "app" 0 "icon" "summary" "body" [] {...} -1"
                if " Notify " not in line:
                    continue
                parts = line.split('"')
                if len(parts) >= 8:
                    found.append((parts[5], parts[7]))
        return found

    def unanswered(self):
        """The notifications the silent server took, as (summary, body)."""
        if not os.path.exists(self.silent_calls):
            return []
        with open(self.silent_calls, encoding="utf-8") as f:
            return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if line.strip()]

    def clipboard(self):
        done = subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=5, check=False
        )
        return done.stdout if done.returncode == 0 else None


class Tray:
    """One program's tray item and its exported menu."""

    def __init__(self, desktop, name, path):
        self.bus = desktop.bus
        self.item = self.bus.get_object(name, path)
        menu_path = self.item_prop("Menu")
        self.menu = self.bus.get_object(name, menu_path)

    def item_prop(self, prop):
        return self.item.Get(ITEM_IFACE, prop, dbus_interface=PROPS)

    def layout(self):
        """(revision, [entries]): each entry a dict of id, label, enabled,
        type, visible, with dbusmenu's defaults filled in."""
        revision, (_, _, children) = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        entries = []
        for child in children:
            cid, props, _ = child
            entry = dict(STATUS_DEFAULTS)
            entry.update({str(k): (str(v) if isinstance(v, dbus.String) else v) for k, v in props.items()})
            entry["id"] = int(cid)
            entry.setdefault("label", "")
            entry["enabled"] = bool(entry["enabled"])
            entries.append(entry)
        return int(revision), [e for e in entries if e["visible"]]

    def shown(self):
        """The menu as (label, enabled) pairs, separators as "-"."""
        _, entries = self.layout()
        return [("-", False) if e["type"] == "separator" else (e["label"], e["enabled"]) for e in entries]

    def entry(self, label):
        for e in self.layout()[1]:
            if e["label"] == label:
                return e
        raise Failure(f"no menu entry {label!r} in {self.shown()}")

    def click(self, label, ends_program=False):
        entry_id = self.entry(label)["id"]
        try:
            self.menu.Event(
                dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                dbus_interface=MENU_IFACE
            )
        except dbus.DBusException as e:
            # A program that ends on the click may be gone before it replies.
            if not (ends_program and e.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply"):
                raise

    def wait_for(self, expected, what):
        eventually(lambda: self.shown() == expected, f"{what}: {expected}")


# ---- the program ----


class Program:
    """The executable on a sandbox of its own: data folder, state, config."""

    def __init__(self, exe, root):
        self.exe = exe
        self.root = root
        self.data = os.path.join(root, "data", "de.pelora.tessaro")
        for d in ("home", "state", "run", "config", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.makedirs(os.path.join(self.data, "outbox"), mode=0o700, exist_ok=True)
        os.chmod(os.path.join(root, "run"), 0o700)
        self.proc = None

    def write(self, name, value):
        path = os.path.join(self.data, name)
        with open(path, "w", encoding="utf-8") as f:
            if isinstance(value, str):
                f.write(value)
            else:
                json.dump(value, f, ensure_ascii=False, indent=2)
        os.chmod(path, 0o600)

    def settings(self):
        with open(os.path.join(self.data, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def start(self):
        env = dict(os.environ)
        env.update(
            HOME=os.path.join(self.root, "home"),
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_STATE_HOME=os.path.join(self.root, "state"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "run"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            TMPDIR=os.path.join(self.root, "tmp"),
            PELORA_TESSARO_API=CLOSED_PORTAL,
            NO_AT_BRIDGE="1",
        )
        # Started as at login: no main window, only the tray.
        self.proc = subprocess.Popen(
            [self.exe, "--autostart"], env=env, stdout=subprocess.DEVNULL, stderr=open(self.path("stderr"), "w")
        )

    def path(self, name):
        return os.path.join(self.root, name)

    def log(self):
        path = os.path.join(self.root, "state", "de.pelora.tessaro", "tessaro.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=DEADLINE):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def paired(program, **settings):
    program.write("device-token", TOKEN)
    base = {"agency": {"name": "Reisebüro Sonnenschein"}, "onboarded": True}
    base.update(settings)
    program.write("settings.json", base)


def activity(item_id, trip_id, title, code, at):
    return {
        "id": item_id,
        "at": at,
        "fileName": f"{item_id}.pdf",
        "status": "created",
        "message": "Neue Reise angelegt",
        "trip": {"id": trip_id, "title": title, "destination": None, "startDate": None, "accessCode": code},
        "draftId": None,
    }


# ---- the cases ----


def menu(status, upload=True, pause=("Pausieren", True), copies=(), version=None):
    rows = [(status, False), ("-", False)]
    if copies:
        rows += [(c, True) for c in copies] + [("-", False)]
    rows += [("Pelora Tessaro öffnen", True), ("Unterlagen übertragen…", upload), pause, ("-", False)]
    rows += [(version, False), ("Beenden", True)]
    return rows


def start_tray(desktop, program):
    program.start()
    found = eventually(lambda: program.proc.poll() is not None or desktop.item_of(program.proc.pid), "the tray item")
    check(found is not True and program.proc.poll() is None, f"the program ended early: {program.proc.returncode}")
    return Tray(desktop, *found)


def version_of(tray):
    version = [label for label, _ in tray.shown() if label.startswith("Version ")]
    check(len(version) == 1, f"no version line in {tray.shown()}")
    return version[0]


def quit_with_zero(tray, program):
    tray.click("Beenden", ends_program=True)
    code = program.wait_exit()
    check(code == 0, f"quit ended with status {code}")


def case_unpaired(desktop, program):
    tray = start_tray(desktop, program)
    tray.wait_for(
        menu("Noch nicht eingerichtet", upload=False, pause=("Pausieren", False), version=version_of(tray)),
        "the menu of a computer not set up",
    )
    check(str(tray.item_prop("Title")).endswith(": Noch nicht eingerichtet"), f"title {tray.item_prop('Title')}")
    check(str(tray.item_prop("IconName")) == "pelora-tessaro-tray-symbolic", f"icon {tray.item_prop('IconName')}")
    # The host finds both icons in the item's own theme folder.
    theme = str(tray.item_prop("IconThemePath"))
    for name in ("pelora-tessaro-tray-symbolic", "pelora-tessaro-tray-paused-symbolic"):
        icon = os.path.join(theme, "hicolor", "scalable", "status", name + ".svg")
        check(os.path.isfile(icon), f"no icon {icon}")
    quit_with_zero(tray, program)


def case_paused(desktop, program):
    paired(program, paused=True)
    tray = start_tray(desktop, program)
    version = version_of(tray)
    tray.wait_for(menu("Pausiert", pause=("Fortsetzen", True), version=version), "the paused menu")
    check(str(tray.item_prop("IconName")) == "pelora-tessaro-tray-paused-symbolic", "the paused icon")
    tray.click("Fortsetzen")
    tray.wait_for(menu("Offline, wartet auf Internet", version=version), "the menu after resuming")
    check(program.settings()["paused"] is False, "pause from the tray did not save")
    check(str(tray.item_prop("IconName")) == "pelora-tessaro-tray-symbolic", "the normal icon after resuming")
    tray.click("Pausieren")
    tray.wait_for(menu("Pausiert", pause=("Fortsetzen", True), version=version), "the menu paused again")
    check(program.settings()["paused"] is True, "pausing from the tray did not save")
    quit_with_zero(tray, program)


def case_offline_with_one_file(desktop, program):
    paired(program)
    key = "a" * 64
    with open(os.path.join(program.data, "outbox", key + ".pdf"), "wb") as f:
        f.write(b"%PDF-1.4\n%%EOF\n")
    program.write(
        "queue.json",
        [{
            "id": "q-1", "sha256": key, "fileName": "Buchung 48213.pdf", "origin": "watchedFolder",
            "detectedAt": "2026-03-01T09:15:00Z", "file": key + ".pdf", "attempts": 0, "nextAttemptAt": 0,
            "folder": None, "fileTime": 0,
        }],
    )
    tray = start_tray(desktop, program)
    tray.wait_for(menu("Offline, 1 Datei warten", version=version_of(tray)), "the offline menu with one file")
    quit_with_zero(tray, program)


def case_three_codes(desktop, program):
    paired(program)
    program.write(
        "activity.json",
        [  # newest first
            activity("a5", "t1", "Mallorca  im   Mai", "K7Q2", "2026-03-05T09:00:00Z"),
            activity("a4", "t2", "Bahn & Meer", "B8M3", "2026-03-04T09:00:00Z"),
            activity("a3", "t1", "Mallorca (alt)", "K7Q2", "2026-03-03T09:00:00Z"),
            activity("a2", "t3", "Eine Rundreise durch Andalusien und Portugal", "R4N9", "2026-03-02T09:00:00Z"),
            activity("a1", "t4", "Vierte Reise", "V1E4", "2026-03-01T09:00:00Z"),
        ],
    )
    copies = [
        "Mallorca im Mai · K7Q2 kopieren",
        # GTK shows "&" as written: one ampersand, not the doubled one.
        "Bahn & Meer · B8M3 kopieren",
        "Eine Rundreise durch Andalusien… · R4N9 kopieren",
    ]
    tray = start_tray(desktop, program)
    version = version_of(tray)
    tray.wait_for(menu("Offline, wartet auf Internet", copies=copies, version=version), "the menu with three codes")
    copy_ids = [tray.entry(c)["id"] for c in copies]

    tray.click(copies[1])
    eventually(lambda: desktop.clipboard() == "B8M3", "the code on the clipboard")
    eventually(
        lambda: ("Pelora Tessaro", "Reisecode B8M3 kopiert") in desktop.notifications(), "the copy confirmation"
    )

    # An announcement that keeps the codes (the pause switch) changes the
    # status line, and the copy entries stay the same entries.
    tray.click("Pausieren")
    tray.wait_for(menu("Pausiert", pause=("Fortsetzen", True), copies=copies, version=version), "the paused menu")
    check([tray.entry(c)["id"] for c in copies] == copy_ids, "the copy entries were made anew")
    quit_with_zero(tray, program)


def case_no_tray_host(desktop, program):
    """Without a watcher the program runs on, says so once, notices a host
    that comes and goes, and quits."""
    program.start()
    eventually(lambda: "no tray host" in program.log(), "the missing-host log line")
    time.sleep(0.5)
    check(program.proc.poll() is None, f"the program ended without a tray host: {program.proc.returncode}")
    check(program.log().count("no tray host") == 1, "the missing host was logged more than once")
    # A host that comes later (a panel started after the program) is
    # noticed from the bus, and so is one that goes again.
    watcher = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE, text=True
    )
    try:
        check(watcher.stdout.readline().strip() == "ready", "the watcher stand-in did not start")
        eventually(lambda: "a tray host appeared" in program.log(), "the host that came")
    finally:
        watcher.terminate()
        watcher.wait(timeout=5)
    eventually(lambda: "the tray host is gone" in program.log(), "the host that went")
    program.proc.terminate()
    check(program.wait_exit() == 0, "SIGTERM without a tray did not end with status 0")


def case_server_never_answers(desktop, program):
    """A notification server that takes the name and never answers holds
    neither the menu nor the program: each copy is confirmed to the server
    without waiting, only a bounded number stays unanswered, and the rest
    are refused at once and logged."""
    paired(program)
    program.write("activity.json", [activity("a1", "t1", "Bahn & Meer", "B8M3", "2026-03-04T09:00:00Z")])
    copy = "Bahn & Meer · B8M3 kopieren"
    tray = start_tray(desktop, program)
    version = version_of(tray)
    tray.wait_for(menu("Offline, wartet auf Internet", copies=[copy], version=version), "the menu with one code")

    tray.click(copy)
    eventually(lambda: desktop.clipboard() == "B8M3", "the code on the clipboard")
    eventually(lambda: ("Pelora Tessaro", "Reisecode B8M3 kopiert") in desktop.unanswered(), "the handed-over copy")
    # The main thread answers the menu while the server still sits on the
    # confirmation.
    tray.click("Pausieren")
    tray.wait_for(menu("Pausiert", pause=("Fortsetzen", True), copies=[copy], version=version), "the paused menu")

    # Twelve more copies: the program keeps a bounded number waiting and
    # refuses the others at once.
    for _ in range(12):
        tray.click(copy)
    eventually(lambda: "copy confirmation not shown" in program.log(), "the refusal of a copy over the bound")
    check(len(desktop.unanswered()) == 8, f"{len(desktop.unanswered())} notifications handed over, not 8")
    tray.click("Fortsetzen")
    tray.wait_for(menu("Offline, wartet auf Internet", copies=[copy], version=version), "the menu after resuming")
    quit_with_zero(tray, program)


CASES = [case_unpaired, case_paused, case_offline_with_one_file, case_three_codes]
SILENT_CASES = [case_server_never_answers]


def run_case(exe, work, desktop, case, failed):
    program = Program(exe, os.path.join(work, case.__name__))
    try:
        case(desktop, program)
        print(f"ok   {case.__name__}", flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is reported
        failed.append(case.__name__)
        detail = e if isinstance(e, Failure) else traceback.format_exc()
        print(f"FAIL {case.__name__}: {detail}\n--- log\n{program.log()}", flush=True)
    finally:
        program.kill()


def main(argv):
    exe = os.path.abspath(argv[1])
    work = tempfile.mkdtemp(prefix="tessaro-tray-")
    failed = []
    try:
        # First without a tray host: the watcher is not there yet.
        program = Program(exe, os.path.join(work, "no-host"))
        try:
            case_no_tray_host(None, program)
            print("ok   case_no_tray_host", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failed.append("case_no_tray_host")
            print(f"FAIL case_no_tray_host: {e}\n{program.log()}", flush=True)
        finally:
            program.kill()

        for silent, cases in ((False, CASES), (True, SILENT_CASES)):
            desktop = Desktop(work, silent=silent)
            try:
                for case in cases:
                    run_case(exe, work, desktop, case, failed)
            finally:
                desktop.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print(f"tray: {len(failed)} case(s) failed: {', '.join(failed)}")
        return 1
    print("tray: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
