#!/usr/bin/env python3
"""Reads the program's window through AT-SPI as a screen reader reads a web
page, and drives it the way a screen reader's user does: a button is pressed
through its action, a field gets its text as typed keys.

Usage: screen_reader.py WRONG_CODE RIGHT_CODE PROGRAM TRIP_PDF DROP_AT
       screen_reader.py --test-booking RIGHT_CODE

Walks the whole guided setup (a code the portal refuses, then the right
one, the autostart switched on, the booking program, the test skipped, the
last step), closes the window, launches PROGRAM a second time to bring it
back with the overview, opens the settings, goes back, moves TRIP_PDF to
DROP_AT (a watched folder), reads the dialog of the new trip, closes it,
opens the trip on the overview and saves the customer's address. With
--test-booking it pairs, leaves the autostart off and sends the setup's test
booking. Prints what the page says at each stage, one line per finding:
  <STAGE> <line>       a line the page says at that stage (see `lines`)
  DESCRIPTION <text>   the code field's description after the refusal
  FAILED <why>         the walk could not go on

The page's words are in the text of its paragraph, section, heading and
similar nodes (their names are empty), with an object replacement character
standing for each child object inside that text (a link, a list marker);
the child's own words are read in its place, as a screen reader follows
them. A control is read by its name: its children are not nodes of their
own words.
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "Pelora Tessaro"
CODE_FIELD = "Code aus dem Portal, 8 Zeichen"
EMAIL = "kunde@beispiel.de"
DEADLINE_S = 30
POLL_S = 0.2
EMBEDDED = "\ufffc"
# Read by their names; what is inside them is not read as lines.
CONTROLS = {
    "push button",
    "toggle button",
    "check box",
    "radio button",
    "switch",
    "entry",
    "password text",
    "combo box",
    "list box",
    "menu item",
    "slider",
    "spin button",
    "link",
}


class Gone(Exception):
    """A node went while it was read: the screen changed under the walk."""


def role_of(node):
    try:
        return node.get_role_name()
    except Exception as error:
        raise Gone() from error


def name_of(node):
    try:
        return node.get_name() or ""
    except Exception as error:
        raise Gone() from error


def children(node):
    try:
        count = node.get_child_count()
        found = [node.get_child_at_index(i) for i in range(count)]
    except Exception as error:
        raise Gone() from error
    return [c for c in found if c is not None]


def own_text(node):
    """The node's text through the text interface, or None without one."""
    try:
        if "Text" not in node.get_interfaces():
            return None
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except Exception as error:
        raise Gone() from error


def embedded(node, text):
    """The child object each replacement character in `text` stands for,
    in order: through the hypertext links where the node has them, else the
    children in order."""
    count = text.count(EMBEDDED)
    if count == 0:
        return []
    try:
        if "Hypertext" in node.get_interfaces():
            links = []
            for i in range(Atspi.Hypertext.get_n_links(node)):
                link = Atspi.Hypertext.get_link(node, i)
                target = link.get_object(0) if link is not None else None
                if target is not None:
                    links.append((link.get_start_index(), target))
            if len(links) == count:
                return [target for _, target in sorted(links, key=lambda pair: pair[0])]
    except Exception as error:
        raise Gone() from error
    return children(node)[:count]


# Objects that stand on lines of their own inside the text around them.
BLOCKS = {
    "section",
    "paragraph",
    "heading",
    "list",
    "list item",
    "description list",
    "description term",
    "description value",
    "panel",
    "form",
    "landmark",
    "status bar",
    "notification",
    "alert",
    "article",
    "grouping",
    "block quote",
    "table",
    "separator",
}


def words(node):
    """What a screen reader says for `node`, lines apart by newlines: a
    control's name; else the node's text with each embedded object's words
    in its place (on lines of their own for a block); a node without text
    says its name or its children's words."""
    role = role_of(node)
    if role in CONTROLS:
        return name_of(node)
    text = own_text(node)
    if text is None:
        return name_of(node) or "\n".join(words(c) for c in children(node))
    pieces = text.split(EMBEDDED)
    objects = embedded(node, text)
    said = pieces[0]
    for i, piece in enumerate(pieces[1:]):
        if i < len(objects):
            inner = words(objects[i])
            said += f"\n{inner}\n" if role_of(objects[i]) in BLOCKS else inner
        said += piece
    return said


def clean(text):
    return " ".join(text.split())


def lines(root):
    """The page's lines, top to bottom: one per control, and the lines of
    each node that carries text of its own (with its embedded objects read
    in place; its other children still get lines of their own). A node
    without text is looked into."""
    found = []

    def visit(node):
        role = role_of(node)
        if role in CONTROLS:
            said = clean(name_of(node))
            if said:
                found.append(said)
            return
        text = own_text(node) if role not in ("frame", "document web") else None
        read = []
        said = ""
        if text is not None and clean(text.replace(EMBEDDED, "")):
            said = words(node)
            found.extend(clean(line) for line in said.split("\n"))
            read = embedded(node, text)
        for child in children(node):
            if any(child == r for r in read):
                continue
            # WebKit also puts the text of some children into their parent's
            # text without an object for them (a paragraph in a list item):
            # said there, they are not said again.
            if said and clean(words(child)) and clean(words(child)) in clean(said):
                continue
            visit(child)

    visit(root)
    return [line for line in found if line]


def fail(why):
    print(f"FAILED {why}", flush=True)
    sys.exit(1)


def wait_for(find, what):
    """Asks `find` until it gives something; a screen that changes while it
    is read is asked again."""
    until = time.monotonic() + DEADLINE_S
    while time.monotonic() < until:
        try:
            found = find()
        except Gone:
            found = None
        if found is not None and found is not False:
            return found
        time.sleep(POLL_S)
    fail(what)
    return None


def window(title=TITLE):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() == title:
                return frame
    return None


def node_where(root, test):
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            if test(node):
                return node
        except Exception:
            continue
        try:
            stack.extend(reversed(children(node)))
        except Gone:
            continue
    return None


def control(root, role, name):
    return node_where(root, lambda n: role_of(n) == role and clean(name_of(n)) == name)


def typed_in(root, name):
    """The text in the entry named `name` (found anew: the page may have
    drawn it again), or None without one."""
    field = control(root, "entry", name)
    return own_text(field) if field is not None else None


def press(root, name):
    button = wait_for(lambda: control(root, "push button", name), f"no button {name}")
    for i in range(button.get_n_actions()):
        if button.get_action_name(i) in ("press", "click", "activate"):
            button.do_action(i)
            return
    button.do_action(0)


def stage(name, until_there):
    """Waits for the screen of a stage (`until_there` finds what shows it
    arrived: a control or a line), then until two readings in a row agree,
    and prints the lines. The window is found anew each time: a second
    launch brings a new one. A screen that never comes leaves the lines as
    they stand printed, for the test to say what was there."""
    until = time.monotonic() + DEADLINE_S
    frame = None
    while time.monotonic() < until:
        try:
            frame = window()
            if frame is not None and until_there(frame):
                break
        except Gone:
            pass
        frame = None
        time.sleep(POLL_S)
    arrived = frame is not None
    frame = frame or window()
    seen = None
    while frame is not None and time.monotonic() < until + DEADLINE_S:
        try:
            now = lines(frame)
        except Gone:
            now = None
        if now is not None and now == seen:
            break
        seen = now
        time.sleep(POLL_S)
    for line in seen or []:
        print(f"{name} {line}", flush=True)
    if not arrived:
        fail(f"no {name}")
    return frame


def with_button(name):
    return lambda frame: frame is not None and control(frame, "push button", name) is not None


def with_line(test):
    return lambda frame: frame is not None and any(test(line) for line in lines(frame))


def pair(right_code, wrong_code=None):
    """From the welcome to the step after the pairing; a wrong code first,
    when given, is refused and replaced."""
    frame = stage("WELCOME", with_button("Los geht’s"))
    press(frame, "Los geht’s")
    field = wait_for(lambda: control(window(), "entry", CODE_FIELD), "no code field")
    # The page's field takes no text through AT-SPI: the code is typed.
    field.grab_focus()
    if wrong_code is not None:
        Atspi.generate_keyboard_event(0, wrong_code, Atspi.KeySynthType.STRING)
        wait_for(lambda: "Dieser Code ist ungültig" in (field.get_description() or ""), "no refusal in the description")
        # Each stage waits for a control that shows the screen is there, not
        # for the words under test: those are printed as they are, for the
        # test to say which it missed.
        stage("PAIRING", with_button("Verbinden"))
        print("DESCRIPTION " + clean(field.get_description() or ""), flush=True)
        # The refused code is selected: the right one typed replaces it.
        field.grab_focus()
    Atspi.generate_keyboard_event(0, right_code.replace("-", ""), Atspi.KeySynthType.STRING)
    # Read at once: the step goes on by itself after a moment (and a walk
    # that the step's change cut short is not taken).
    paired = wait_for(lambda: lines(window()) if with_button("Verbunden")(window()) else None, "no pairing")
    for line in paired:
        print("PAIRED " + line, flush=True)


def walk_everything(wrong_code, right_code, program, trip_pdf, drop_at):
    pair(right_code, wrong_code)
    frame = stage("AUTOSTART", with_button("Einschalten"))
    press(frame, "Einschalten")
    frame = stage("AUTOSTART-ON", with_button("Weiter"))
    press(frame, "Weiter")
    frame = stage("PROGRAM", with_line(lambda line: line.startswith("Buchungsprogramm")))
    press(frame, "Weiter")
    frame = stage("TEST", with_button("Testbuchung senden"))
    press(frame, "Überspringen")
    frame = stage("DONE", with_button("Fenster schließen"))
    press(frame, "Fenster schließen")

    # A second launch hands over to the first, which shows its window again,
    # now with the overview.
    subprocess.run([program], check=False, timeout=DEADLINE_S)
    frame = stage("OVERVIEW", with_button("Einstellungen"))
    press(frame, "Einstellungen")
    frame = stage("SETTINGS", with_button("Verbindung trennen"))
    press(frame, "Zurück zur Übersicht")
    wait_for(lambda: with_button("Einstellungen")(window()), "no way back to the overview")

    # A travel document arrives in a watched folder. Its trip comes up first
    # in the dialog of a new trip (the overview behind is out of reach until
    # it closes), then on the overview, where it opens in place.
    os.replace(trip_pdf, drop_at)
    frame = stage("NEW-TRIP", with_button("Fertig"))
    press(frame, "Fertig")
    frame = stage("TRIP", lambda f: control(f, "push button", "Fertig") is None and trip_button(f) is not None)
    button = trip_button(frame)
    button.do_action(0)
    frame = stage("TRIP-OPEN", with_button("Im Portal öffnen"))

    # The customer's address saved: the field gives way to a line that says
    # where the confirmation goes.
    address = wait_for(lambda: control(frame, "entry", "E-Mail-Adresse des Kunden"), "no address field")
    address.grab_focus()
    Atspi.generate_keyboard_event(0, EMAIL, Atspi.KeySynthType.STRING)
    # The keys reach the page as input events, the press as an action: the
    # press waits until the field holds all that was typed, as a user's
    # click comes after the typing.
    wait_for(lambda: typed_in(frame, "E-Mail-Adresse des Kunden") == EMAIL, "the address not typed")
    press(frame, "Speichern")
    stage("TRIP-EMAIL", lambda f: control(f, "push button", "Speichern") is None)


def walk_test_booking(right_code):
    """The setup's other way through its test step: the booking sent, its
    result read."""
    pair(right_code)
    press(stage("AUTOSTART", with_button("Später")), "Später")
    press(stage("PROGRAM", with_line(lambda line: line.startswith("Buchungsprogramm"))), "Weiter")
    frame = stage("TEST", with_button("Testbuchung senden"))
    press(frame, "Testbuchung senden")
    # The button says "Gesendet" for under a second, then "Weiter": the
    # screen is read once it has come to rest, whatever the reading's pace.
    stage("TEST-SENT", lambda f: with_button("Im Portal ansehen")(f) and with_button("Weiter")(f))


def main():
    if sys.argv[1] == "--test-booking":
        walk_test_booking(sys.argv[2])
    else:
        walk_everything(*sys.argv[1:6])


def trip_button(frame):
    """The head of a trip's row: the one button that opens and closes."""
    def opens(node):
        if role_of(node) not in ("push button", "toggle button"):
            return False
        return node.get_state_set().contains(Atspi.StateType.EXPANDABLE)
    return node_where(frame, opens)


if __name__ == "__main__":
    main()
