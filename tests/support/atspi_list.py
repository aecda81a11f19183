#!/usr/bin/env python3
"""A screen reader acknowledges a call from the list of active alerts, over AT-SPI.

    atspi_list.py STOP_FILE COMMAND...

Starts COMMAND (which shows the list with the calls of extensions 203, 202 and 201, newest first, and keeps it
until STOP_FILE exists, then prints "listed: ..."), finds the table "Active alerts", and on the second row's
ACKNOWLEDGE (a button with the action "Acknowledge") invokes that action once the row has settled: that call
must go. The row that then moves up to the second place is invoked at once, and must stay (the 1 s guard).
Exits non-zero with the reason on any miss."""
import subprocess
import sys
import time

import pyatspi

ACKNOWLEDGE_COLUMN = 5


def find_table(timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            found = pyatspi.findDescendant(
                app, lambda node: node is not None and node.getRole() == pyatspi.ROLE_TABLE and
                node.name == "Active alerts")
            if found is not None:
                return found
        time.sleep(0.1)
    return None


def rows(table):
    return table.queryTable().nRows


def acknowledge(table, row):
    # Right after a row goes, the bridge may still hand out the cell it had there: ask again, briefly.
    deadline = time.monotonic() + 0.5
    while True:
        try:
            cell = table.queryTable().getAccessibleAt(row, ACKNOWLEDGE_COLUMN)
            action = cell.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            if "Acknowledge" in names:
                action.doAction(names.index("Acknowledge"))
                return None
            found = "row %d's ACKNOWLEDGE (%s, %r) has the actions %r" % (row, cell.getRoleName(), cell.name, names)
        except Exception as error:  # a stale object: GLib.GError or NotImplementedError from pyatspi
            found = "row %d's ACKNOWLEDGE could not be read: %s" % (row, error)
        if time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


def main():
    stop_file, command = sys.argv[1], sys.argv[2:]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        table = find_table(15)
        if table is None:
            failures.append("no table named 'Active alerts' in the accessibility tree")
        else:
            deadline = time.monotonic() + 5
            while rows(table) < 3 and time.monotonic() < deadline:
                time.sleep(0.1)
            if rows(table) != 3:
                failures.append("the table has %d rows, not 3" % rows(table))
            else:
                time.sleep(1.2)  # the rows have stood in place for the guard's second
                failure = acknowledge(table, 1)
                if failure:
                    failures.append(failure)
                deadline = time.monotonic() + 3
                while rows(table) != 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                if rows(table) != 2:
                    failures.append("after 'Acknowledge' the table still has %d rows" % rows(table))
                else:
                    # 201 has just moved up under the second place: not yet.
                    failure = acknowledge(table, 1)
                    if failure:
                        failures.append(failure)
                    time.sleep(0.3)
                    if rows(table) != 2:
                        failures.append("a row that had just moved was acknowledged")
    finally:
        open(stop_file, "w").close()
        try:
            out, _ = child.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            out, _ = child.communicate()
            failures.append("the program showing the list did not end")
        if child.returncode != 0:
            failures.append("the program showing the list failed:\n" + out)
        elif "listed: 203,201\n" not in out:
            failures.append("the program lists afterwards: %r, not 203,201" % out)

    for failure in failures:
        print("atspi_list: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
