#!/usr/bin/python3
# A small window that offers files as a file manager does: a drag started on it carries them as
# a text/uri-list. It is what the desktop end-to-end tests drag onto the panel:
#   drag_source.py X Y FILE...
# The window stands at X,Y of the screen (there is no window manager under Xvfb to place it) and
# is titled "tavrel-drag-source". It prints "drag source: accepted copy" when the window under the
# drag says it takes the files, "drag source: failed" or "drag source: ended" as the drag ends,
# and closes on SIGTERM.
import os
import signal
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    if len(sys.argv) < 4:
        print("usage: drag_source.py X Y FILE...", file=sys.stderr)
        return 2
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [GLib.filename_to_uri(os.path.abspath(path), None) for path in sys.argv[3:]]

    window = Gtk.Window(title="tavrel-drag-source")
    window.set_default_size(140, 120)
    window.move(x, y)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="backups"))
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()

    def give(_widget, _context, data, _info, _time):
        data.set_uris(uris)

    def said(context):
        if context.get_selected_action() == Gdk.DragAction.COPY:
            print("drag source: accepted copy", flush=True)

    def began(_widget, context):
        context.connect("action-changed", lambda c, _action: said(c))

    def failed(_widget, _context, _result):
        print("drag source: failed", flush=True)
        return False

    def ended(_widget, _context):
        print("drag source: ended", flush=True)

    area.connect("drag-data-get", give)
    area.connect("drag-begin", began)
    area.connect("drag-failed", failed)
    area.connect("drag-end", ended)
    window.add(area)
    window.connect("destroy", Gtk.main_quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: window.destroy() or False)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
