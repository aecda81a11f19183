#!/usr/bin/env python3
"""A stand-in for the desktop's notification server on a private bus: reports on stdout, one JSON object a
line, each Notify call ({"call": "notify", "id", "app", "summary", "body", "actions", "hints", "expire"}) and
each CloseNotification ({"call": "close", "id"}). Click(id) on org.olvane.Test emits ActionInvoked(id,
"default"), as a click on the notification does."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def report(**fields):
    print(json.dumps(fields), flush=True)


class Server(dbus.service.Object):
    next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, expire):
        given = int(replaces) or Server.next_id
        if not replaces:
            Server.next_id += 1
        plain = {str(k): (int(v) if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32)) else str(v))
                 for k, v in hints.items()}
        report(call="notify", id=given, app=str(app), icon=str(icon), summary=str(summary), body=str(body),
               actions=[str(a) for a in actions], hints=plain, urgency_type=type(hints.get("urgency")).__name__,
               expire=int(expire))
        return given

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, given):
        report(call="close", id=int(given))
        self.NotificationClosed(given, 3)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ["fake", "olvane-tests", "1", "1.2"]

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, given, reason):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, given, action):
        pass

    @dbus.service.method("org.olvane.Test", in_signature="u")
    def Click(self, given):
        self.ActionInvoked(given, "default")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.Notifications", bus)
    Server(bus, "/org/freedesktop/Notifications")
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit())
    loop.run()
    del name


if __name__ == "__main__":
    main()
