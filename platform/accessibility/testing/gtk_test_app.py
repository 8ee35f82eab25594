#!/usr/bin/python3
# A small GTK 3 window for accessibility tests: a button, a text entry, a password entry, a
# selectable label and a scrolled text view. Prints "ready <pid>" once it is shown; "quit" on
# standard input ends it.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    win = Gtk.Window(title="AX Rig")
    win.set_default_size(400, 300)
    win.move(40, 60)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    win.add(box)

    button = Gtk.Button(label="Press me")
    box.pack_start(button, False, False, 0)

    name_label = Gtk.Label(label="Name")
    box.pack_start(name_label, False, False, 0)
    entry = Gtk.Entry()
    entry.set_text("typed by a person")
    name_label.set_mnemonic_widget(entry)
    box.pack_start(entry, False, False, 0)

    password = Gtk.Entry()
    password.set_visibility(False)
    password.set_text("hunter2")
    box.pack_start(password, False, False, 0)

    label = Gtk.Label(label="Selectable words here")
    label.set_selectable(True)
    box.pack_start(label, False, False, 0)

    scrolled = Gtk.ScrolledWindow()
    scrolled.set_min_content_height(120)
    view = Gtk.TextView()
    view.get_buffer().set_text("\n".join("line %d of the text view" % i for i in range(60)))
    scrolled.add(view)
    box.pack_start(scrolled, True, True, 0)

    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    button.grab_focus()

    def on_stdin(source, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)

    def announce():
        print("ready %d" % os.getpid(), flush=True)
        return False

    GLib.timeout_add(200, announce)
    Gtk.main()


if __name__ == "__main__":
    main()
