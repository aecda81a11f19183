#!/usr/bin/env python3
"""A password store that never answers: owns the Secret Service's name on a private bus and takes every
method call sent to it without replying, as a store behind a locked keyring's unlock prompt would. Reports
on stdout "ready" and then each call taken ("call|interface|member"); ends when its standard input closes."""
import sys

import dbus
import dbus.lowlevel
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])

    def swallow(_connection, message):
        if message.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        print("call|%s|%s" % (message.get_interface(), message.get_member()), flush=True)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(swallow)
    name = dbus.service.BusName("org.freedesktop.secrets", bus)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit())
    loop.run()
    del name


if __name__ == "__main__":
    main()
