#!/usr/bin/env python3
"""Reads the program's window through AT-SPI as a screen reader would, and
drives it the way a screen reader's user does: a button is pressed through
its action, a field gets its text as typed keys.

Usage: screen_reader.py WRONG_CODE

Walks the guided setup's first steps: presses "Los geht's", types a code
the portal refuses and prints what the accessibility tree then holds, one
line per finding:
  TEXT <text>          every text of a node (its name, description and text)
  DESCRIPTION <text>   the code field's description
  FAILED <why>         the walk could not go on
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "Pelora Tessaro"
CODE_FIELD = "Code aus dem Portal, 8 Zeichen"
DEADLINE_S = 30


def text_of(node):
    try:
        text = node.get_text()
        if text is not None:
            return text.get_text(0, text.get_character_count())
    except Exception:  # a node may go while it is read
        pass
    return ""


def nodes(node):
    """Every node below `node`, depth first; a node that goes while it is
    read ends its branch."""
    stack = [node]
    while stack:
        current = stack.pop()
        yield current
        try:
            count = current.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            try:
                child = current.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                stack.append(child)


def texts(root):
    found = []
    for node in nodes(root):
        try:
            parts = [node.get_name() or "", node.get_description() or "", text_of(node)]
        except Exception:
            continue
        found.extend(p for p in parts if p.strip())
    return found


def wait_for(find, what):
    until = time.monotonic() + DEADLINE_S
    while time.monotonic() < until:
        found = find()
        if found is not None:
            return found
        time.sleep(0.2)
    print(f"FAILED {what}", flush=True)
    sys.exit(1)


def window():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() == TITLE:
                return frame
    return None


def node_where(root, role, name):
    for node in nodes(root):
        try:
            if node.get_role_name() == role and (node.get_name() or "").strip() == name:
                return node
        except Exception:
            continue
    return None


def press(root, name):
    button = wait_for(lambda: node_where(root, "push button", name), f"no button {name}")
    for i in range(button.get_n_actions()):
        if button.get_action_name(i) in ("press", "click", "activate"):
            button.do_action(i)
            return
    button.do_action(0)


def holds(root, sentence):
    return True if any(sentence in t for t in texts(root)) else None


def main():
    wrong_code = sys.argv[1]
    frame = wait_for(window, "no window titled " + TITLE)
    press(frame, "Los geht’s")
    field = wait_for(lambda: node_where(frame, "entry", CODE_FIELD), "no code field")
    # The page's field takes no text through AT-SPI: the code is typed.
    field.grab_focus()
    Atspi.generate_keyboard_event(0, wrong_code, Atspi.KeySynthType.STRING)
    # The sentence may never arrive: then the tree as it stands is printed
    # for the test to say what was missing.
    until = time.monotonic() + DEADLINE_S
    while time.monotonic() < until and holds(frame, "Dieser Code ist ungültig") is None:
        time.sleep(0.2)
    for text in texts(frame):
        print("TEXT " + text.replace("\n", " "), flush=True)
    print("DESCRIPTION " + (field.get_description() or ""), flush=True)


if __name__ == "__main__":
    main()
