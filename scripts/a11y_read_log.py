#!/usr/bin/python3
"""Reads Kalvenor's window from outside the process over AT-SPI, as a screen reader would.

Run by scripts/a11y-check.sh, which starts the private session bus, the accessibility bus, Xvfb
and the window. Arguments: the X window id of the main window, and how many lines to add to
the log before timing a full read (each a press of "Trennen", which logs "Port geschlossen.").

Only single properties and methods are read: Properties.GetAll on a Qt 6.4 object crashes it.
Prints what it read and the figures; exits non-zero when something is not as expected.
"""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

R = Atspi.Role
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def find_app(name, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        time.sleep(0.2)
    return None


def walk(node, depth=0, skip_roles=()):
    """Every object below node, not descending into the roles given."""
    yield node, depth
    if node.get_role() in skip_roles and depth > 0:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child, depth + 1, skip_roles)


def labelled_by(node):
    names = []
    for relation in node.get_relation_set() or []:
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY:
            for t in range(relation.get_n_targets()):
                names.append(relation.get_target(t).get_name())
    return names


def pump(seconds):
    """Lets libatspi deliver events for a while."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        time.sleep(0.01)


def click(window, x, y, times=1):
    args = ["xdotool", "mousemove", "--window", window, str(x), str(y), "click"]
    if times > 1:
        args += ["--repeat", str(times), "--delay", "1"]
    subprocess.run(args + ["1"], check=True)


def wait_for_count(log, count, seconds):
    deadline = time.monotonic() + seconds
    n = log.get_child_count()
    while n < count and time.monotonic() < deadline:
        time.sleep(0.2)
        n = log.get_child_count()
    return n


def main():
    window_id, fill = sys.argv[1], int(sys.argv[2])
    # Window coordinates (menu bar included) of two buttons at the opening size.
    disconnect_button = (1020, 59)  # "Trennen"
    clear_button = (775, 114)  # "Log löschen"

    app = find_app("kalvenor")
    check(app is not None, "the program is on the accessibility bus")
    if app is None:
        return 1
    frame = next(
        (app.get_child_at_index(i) for i in range(app.get_child_count())
         if app.get_child_at_index(i).get_name() == "Kalvenor"), None)
    check(frame is not None, 'the window "Kalvenor" is readable')
    if frame is None:
        return 1

    # One pass over the tree while the log is short; the register tables are not entered.
    log = None
    fields = {}
    pictures = []
    for node, _ in walk(frame, skip_roles=(R.TABLE, R.LIST, R.COMBO_BOX)):
        role = node.get_role()
        if role == R.LIST and node.get_parent().get_role() != R.COMBO_BOX:
            log = node
        elif role in (R.TEXT, R.SPIN_BUTTON, R.COMBO_BOX):
            fields.setdefault(role, []).append(node)
        elif role == R.IMAGE:
            pictures.append(node.get_name())
    check(log is not None, "the log is a list")
    if log is None:
        return 1

    lines = [log.get_child_at_index(i).get_name() for i in range(log.get_child_count())]
    print("log lines read at start:", lines)
    check(bool(lines) and lines[-1].endswith("] Bereit."), 'the newest line is "Bereit."')
    newest = log.get_child_at_index(len(lines) - 1)
    check(newest.get_role() == R.LIST_ITEM, "a line is a list item")
    check(newest.get_state_set().contains(Atspi.StateType.SELECTED), "the newest line is selected")

    text_names = sorted({n.get_name() for n in fields.get(R.TEXT, [])})
    spin_names = sorted({n.get_name() for n in fields.get(R.SPIN_BUTTON, [])})
    combo_labels = sorted({name for n in fields.get(R.COMBO_BOX, []) for name in labelled_by(n)})
    print("text fields:", text_names)
    for node in fields.get(R.TEXT, []):
        if not node.get_name():
            parent = node.get_parent()
            print("  unnamed text field in:", parent.get_role_name(), repr(parent.get_name()))
    print("spin fields:", spin_names)
    print("combo boxes labelled by:", combo_labels)
    print("pictures:", pictures)
    check({"TCP Host/IP", "Port", "Startadresse (dez.):", "Anzahl:", "Wert:", "Werte (CSV):",
           "Adresse (dez.):"} <= set(text_names), "text fields carry their captions")
    check({"Slave-ID", "Timeout (ms)"} <= set(spin_names), "spin fields carry their captions")
    check({"RTU Port", "Baudrate", "Parität", "Datenbits", "Stoppbits", "Typ:", "Handshake:"}
          <= set(combo_labels), "combo boxes are labelled by their captions")
    check("Kalvenor-Logo" in pictures, "the logo has a name")

    # One line written, as a listener sees it: a new child, and it becomes the selected one.
    events = []

    def on_event(event):
        # A new child comes as the event's data; a selection change from the item itself.
        item = event.any_data if event.type.startswith("object:children-changed") else event.source
        name = item.get_name() if isinstance(item, Atspi.Accessible) else ""
        events.append((event.type, event.detail1, name))

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:children-changed:add")
    listener.register("object:state-changed:selected")
    pump(1.0)
    click(window_id, *disconnect_button)
    pump(1.5)
    added = [e for e in events if e[0].startswith("object:children-changed:add")]
    selected = [e for e in events if e[0] == "object:state-changed:selected"]
    print("events after one line:", events)
    check(any(e[2].endswith("] Port geschlossen.") for e in added),
          "the new line is announced as a new child")
    check(any(e[1] == 1 and e[2].endswith("] Port geschlossen.") for e in selected),
          "the new line is announced as selected")
    check(any(e[1] == 0 and e[2].endswith("] Bereit.") for e in selected),
          "the line before is announced as no longer selected")

    # Fill the log through the window, with the listener still registered.
    start_count = log.get_child_count()
    target = start_count + fill
    started = time.monotonic()
    click(window_id, *disconnect_button, times=fill)
    count = wait_for_count(log, target, 300)
    print(f"filled: {count - start_count} lines by pressing \"Trennen\" in "
          f"{time.monotonic() - started:.1f} s (assistive technology listening)")
    check(count >= target, f"the log holds {target} lines")
    listener.deregister("object:children-changed:add")
    listener.deregister("object:state-changed:selected")

    # The timed read: every line's name, one item after the other.
    started = time.monotonic()
    n = log.get_child_count()
    names = [log.get_child_at_index(i).get_name() for i in range(n)]
    seconds = time.monotonic() - started
    print(f"read: {n} lines over AT-SPI in {seconds:.2f} s ({seconds / n * 1e6:.0f} us a line)")
    check(names[:len(lines)] == lines, "the first lines read again are the same")
    check(all(name.endswith("] Port geschlossen.") for name in names[len(lines):]),
          "every added line reads \"Port geschlossen.\"")
    check(log.get_child_at_index(n - 1).get_state_set().contains(Atspi.StateType.SELECTED),
          "the newest of them is selected")

    click(window_id, *clear_button)
    deadline = time.monotonic() + 5
    while log.get_child_count() != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    check(log.get_child_count() == 0, 'after "Log löschen" the list is empty')

    print("FAILED:" if failures else "all checks passed", *failures, sep="\n  " if failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
