#!/usr/bin/env python3
"""A stand-in for logind's Manager on a private bus: answers Inhibit with the write end of a pipe and
reports on stdout each call ("inhibit|what|who|why|mode") and each lock let go ("released"). With --hang it
reports each call and never answers, as a login manager that hangs would."""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


HANG = "--hang" in sys.argv


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h",
                         async_callbacks=("reply", "fail"))
    def Inhibit(self, what, who, why, mode, reply, fail):
        print("|".join(["inhibit", what, who, why, mode]), flush=True)
        if HANG:
            return
        read_end, write_end = os.pipe()

        def let_go(fd, _condition):
            print("released", flush=True)
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, let_go)
        handed = dbus.types.UnixFd(write_end)  # a copy of its own
        os.close(write_end)
        reply(handed)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Manager(bus, "/org/freedesktop/login1")
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit())
    loop.run()
    del name


if __name__ == "__main__":
    main()
