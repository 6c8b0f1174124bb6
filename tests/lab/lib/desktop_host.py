#!/usr/bin/python3
"""A desktop for the window tests on a private session bus: a tray host (StatusNotifierWatcher) and a
notification server that writes each notification as a JSON line; and a user's click on a tray menu
item, through the item's exported menu.

  desktop_host.py serve NOTIFICATIONS_LOG ITEM_FILE     until killed; ITEM_FILE gets "<bus name> <path>"
                                                       of the registered tray item
  desktop_host.py click ITEM_FILE LABEL                 activates the tray menu item labelled LABEL
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>"""


def serve(notifications_log, item_file):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = []
    next_id = [0]

    def watcher_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            # An item may name only its object path; its bus name is then the sender's.
            name, item_path = (sender, item) if item.startswith("/") else (item, "/StatusNotifierItem")
            items.append(f"{name}{item_path}")
            with open(item_file, "w") as out:
                out.write(f"{name} {item_path}\n")
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (items[-1],)))
        invocation.return_value(None)

    def watcher_property(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def notifications_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("lab", "pellora", "1", "1.2")))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "Notify":
            app, replaces, _icon, summary, body, _actions, _hints, _timeout = params.unpack()
            next_id[0] += 1
            with open(notifications_log, "a") as out:
                out.write(json.dumps({"app": app, "replaces": replaces, "summary": summary, "body": body}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        else:
            invocation.return_value(None)

    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", watcher, watcher_call, watcher_property, None)
    notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    bus.register_object("/org/freedesktop/Notifications", notifications, notifications_call, None, None)
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                               GLib.Variant("(su)", (name, 4)), None, Gio.DBusCallFlags.NONE, -1, None)
        if answer.unpack()[0] != 1:
            sys.exit(f"desktop_host: cannot own {name}")
    print("desktop_host: ready", flush=True)
    GLib.MainLoop().run()


def find_item(layout, label):
    item_id, properties, children = layout
    if properties.get("label") == label:
        return item_id
    for child in children:
        found = find_item(child, label)
        if found is not None:
            return found
    return None


def click(item_file, label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    with open(item_file) as source:
        name, path = source.read().split()
    menu = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    _revision, layout = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, ["label"])), None,
                                      Gio.DBusCallFlags.NONE, 5000, None).unpack()
    item = find_item(layout, label)
    if item is None:
        sys.exit(f"desktop_host: no tray menu item {label!r}")
    bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("i", 0), 0)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "click":
        click(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
