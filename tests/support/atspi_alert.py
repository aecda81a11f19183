#!/usr/bin/env python3
"""What a screen reader sees of a new alert, over AT-SPI.

    atspi_alert.py STOP_FILE COMMAND...

Listens for the accessibility events a screen reader acts on, starts COMMAND (which shows one alert and
keeps it until STOP_FILE exists), then checks that the alert is in the accessibility tree with the role
"alert", its title as its name and the call's facts as its description, that no name or description in it
is read with padding blanks, and that it was announced: an event sent by the alert itself. With --minimise
the window manager minimises the alert (xdotool) and it must come back within a second. Exits non-zero with the reason on any miss."""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

TITLE = "EMERGENCY CALL ALERT"
EVENTS = ["object:state-changed:showing", "window:create", "window:activate", "object:announcement",
          "object:children-changed"]


def find_alert(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            for child in app:
                if child is not None and child.getRole() == pyatspi.ROLE_ALERT:
                    return child
        time.sleep(0.1)
    return None


def padded_names(root, depth=0):
    """The names and descriptions under root, the alert's own included, that carry padding blanks."""
    found = []
    for text in (root.name or "", root.description or ""):
        for line in text.split("\n"):
            if line != line.strip() or "  " in line:
                found.append(text)
                break
    if depth < 8:
        for child in root:
            if child is not None:
                found.extend(padded_names(child, depth + 1))
    return found


def window_state(window_id):
    out = subprocess.run(["xprop", "-id", window_id, "WM_STATE", "_NET_WM_STATE"], capture_output=True,
                         text=True).stdout
    return out


def main():
    args = sys.argv[1:]
    minimise = False
    if args and args[0] == "--minimise":
        minimise = True
        args = args[1:]
    stop_file, command = args[0], args[1:]
    received = []

    def record(event):
        try:
            role = event.source.getRole()
            name = event.source.name
        except Exception:  # the source may be gone already
            role, name = None, ""
        received.append((event.type, role, name, event.detail1))

    for kind in EVENTS:
        pyatspi.Registry.registerEventListener(record, kind)

    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        # Events arrive only while the registry's loop runs.
        def stop_soon():
            pyatspi.Registry.stop()
            return False

        GLib.timeout_add(6000, stop_soon)
        pyatspi.Registry.start()

        alert = find_alert(10)
        if alert is None:
            failures.append("no object with the role alert in the accessibility tree")
        else:
            if alert.name != TITLE:
                failures.append("the alert's name is %r, not %r" % (alert.name, TITLE))
            description = alert.description
            for fact in ["911 EMERGENCY CALL ALERT\nNorth Clinic", "Number dialed: 911", "Location: Room 5"]:
                if fact not in description:
                    failures.append("the alert's description lacks %r: %r" % (fact, description))
            # The call's extension comes padded with blanks; a screen reader must not read them.
            if "Extension: 201\n" not in description:
                failures.append("the alert's description lacks the extension without its blanks: %r" % description)
            for name in padded_names(alert):
                failures.append("a name is read with padding blanks: %r" % name)
        announced = [e for e in received if e[1] == pyatspi.ROLE_ALERT]
        print("events:", [(e[0], str(e[1]), e[2], e[3]) for e in received])
        if not announced:
            failures.append("no accessibility event came from the alert")

        if minimise:
            found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", TITLE],
                                   capture_output=True, text=True, timeout=10).stdout.split()
            if not found:
                failures.append("the window manager does not show the alert window")
            else:
                window_id = found[0]
                subprocess.run(["xdotool", "windowminimize", window_id], check=True, timeout=10)
                time.sleep(0.1)
                iconic = "Iconic" in window_state(window_id)
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline and "Iconic" in window_state(window_id):
                    time.sleep(0.05)
                state = window_state(window_id)
                print("minimised by the window manager:", iconic, "| after a second:", state.strip().replace("\n", "; "))
                if "Iconic" in state or "_NET_WM_STATE_HIDDEN" in state:
                    failures.append("the alert stayed minimised: " + state)
    finally:
        open(stop_file, "w").close()
        try:
            out, _ = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            out, _ = child.communicate()
            failures.append("the program showing the alert did not end")
        if child.returncode != 0:
            failures.append("the program showing the alert failed:\n" + out)

    for failure in failures:
        print("atspi_alert: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
