#!/usr/bin/python3
# A WebKitGTK 4.1 window for accessibility tests: one web view loading the address given as the only
# argument, in an ephemeral context. The window shows once the load has ended (loaded or failed),
# so a managed window means a page to read. "quit" on standard input ends it.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def main():
    win = Gtk.Window(title="Web Rig")
    win.set_default_size(600, 400)
    win.move(480, 120)
    context = WebKit2.WebContext.new_ephemeral()
    view = WebKit2.WebView.new_with_context(context)
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    win.add(view)

    def on_load(_view, event):
        if event == WebKit2.LoadEvent.FINISHED and not win.get_visible():
            win.show_all()

    view.connect("load-changed", on_load)
    win.connect("destroy", Gtk.main_quit)
    view.load_uri(sys.argv[1])

    def on_stdin(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    Gtk.main()


if __name__ == "__main__":
    main()
