#!/usr/bin/python3
# Drags a file onto a running panel as a person would, under the display of with_display.sh:
#   drop_on_panel.py --file PATH --release FILE --zone TEXT [--press NAME]... -- COMMAND...
# It starts COMMAND (the panel, its output passed through), waits for its window "Tavrel", presses
# each control NAME in turn through the accessibility bus (each waited for), waits until the page
# shows the zone's TEXT, then drags PATH from drag_source.py's window onto the panel with xdotool.
# The drop area is where that TEXT stands: the button is let go only once the drag
# source has heard the panel accept the drag and the area's background shows the drag over it
# ("drop_on_panel: hover shown"); after the drop the page must show the file's name and the area
# its own background again ("hover gone", "dropped"). Then it creates FILE (the fake program's
# sign to answer what it held, which lets the panel's test mode end) and waits for COMMAND; its
# exit code is this one's. Every wait has a deadline; what it waited for is said when one passes.
import argparse
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE_S = 90


class Failed(Exception):
    pass


def fail(text):
    raise Failed(text)


def need_gi():
    try:
        import gi
    except ImportError:
        fail("python3-gi is missing: install the Debian package python3-gi")
    try:
        gi.require_version("Atspi", "2.0")
        gi.require_version("Gdk", "3.0")
        from gi.repository import Atspi, Gdk
        Gdk.init([])
    except (ImportError, ValueError):
        fail("the accessibility bus's client or GTK's bindings are missing: install the Debian packages"
             " gir1.2-atspi-2.0, at-spi2-core and gir1.2-gtk-3.0")
    return Atspi


def until(what, probe, deadline):
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(f"gave up waiting for {what}")
        time.sleep(0.05)


def xdotool(*args, timeout=30):
    try:
        done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout, check=False)
    except FileNotFoundError:
        fail("xdotool is missing: install the Debian package xdotool")
    except subprocess.TimeoutExpired:
        fail(f"xdotool {' '.join(args)} did not end in {timeout} s")
    if done.returncode != 0:
        fail(f"xdotool {' '.join(args)} failed: {done.stderr.strip()}")
    return done.stdout


def window_of(title, timeout):
    # --sync waits until such a window is mapped.
    return xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$", timeout=timeout).split()[0]


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


class Page:
    """The panel's page as the accessibility bus shows it."""

    def __init__(self, Atspi):
        self.Atspi = Atspi
        Atspi.init()

    def _apps(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None:
                yield app

    def _walk(self, node, depth=0):
        if node is None or depth > 60:
            return
        yield node
        try:
            count = node.get_child_count()
        except Exception:  # a node that went away while walked
            return
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                continue
            yield from self._walk(child, depth + 1)

    def nodes(self):
        for app in self._apps():
            try:
                name = app.get_name() or ""
            except Exception:
                continue
            # The panel's window and its web process both answer; the drag source is left out.
            if "drag_source" in name:
                continue
            yield from self._walk(app)

    def find(self, name, roles=None):
        for node in self.nodes():
            try:
                if node.get_name() == name and (roles is None or node.get_role() in roles):
                    return node
            except Exception:
                continue
        return None

    def shows(self, text):
        for node in self.nodes():
            try:
                if text in (node.get_name() or ""):
                    return True
                if "Text" in node.get_interfaces():
                    if text in (node.get_text(0, -1) or ""):
                        return True
            except Exception:
                continue
        return False

    def holder(self, text):
        """The innermost node showing `text`."""
        found = None
        for node in self.nodes():
            try:
                own = node.get_name() or ""
                if "Text" in node.get_interfaces():
                    own += node.get_text(0, -1) or ""
            except Exception:
                continue
            if text in own:
                found = node  # the walk goes depth first: a later match lies inside
        return found

    def box(self, text):
        """The screen box (x, y, width, height) of the innermost node showing `text`."""

        def look():
            node = self.holder(text)
            try:
                box = node.get_extents(self.Atspi.CoordType.SCREEN) if node is not None else None
            except Exception:  # redrawn while asked: asked again
                return None
            return (box.x, box.y, box.width, box.height) if box is not None and box.width > 0 else None

        return until(f'the page to show "{text}"', look, time.monotonic() + DEADLINE_S)

    def press(self, name):
        roles = {self.Atspi.Role.PUSH_BUTTON, self.Atspi.Role.PAGE_TAB, self.Atspi.Role.TOGGLE_BUTTON, self.Atspi.Role.LINK}
        node = until(f'a control named "{name}"', lambda: self.find(name, roles), time.monotonic() + DEADLINE_S)
        # A button's first action is its press (the web view gives it no name).
        if node.get_n_actions() < 1 or not node.do_action(0):
            fail(f'the control "{name}" cannot be pressed')


def colour_at(x, y):
    """The colour of one pixel of the screen (read as an image of the root window: nothing is
    grabbed, so a drag under way goes on)."""
    from gi.repository import Gdk

    picture = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, 1, 1)
    if picture is None:
        fail(f"the screen cannot be read at {x},{y}")
    return bytes(picture.get_pixels()[:3])


class Source:
    """The drag source window, with its lines read as they come."""

    def __init__(self, x, y, path):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), str(x), str(y), path],
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = []

    def heard(self, line):
        while select.select([self.process.stdout], [], [], 0)[0]:
            got = self.process.stdout.readline()
            if not got:
                break
            self.lines.append(got.rstrip("\n"))
        return line in self.lines

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def drag(source, page_window, hover):
    """Drags onto the panel; `hover()` is whether the page shows the drag over it."""
    sx, sy, sw, sh = geometry(window_of("tavrel-drag-source", 60))
    px, py, pw, ph = geometry(page_window)
    start = (sx + sw // 2, sy + sh // 2)
    target = (px + pw // 2, py + ph // 2)
    xdotool("mousemove", "--sync", str(start[0]), str(start[1]))
    xdotool("mousedown", "1")
    # Past GTK's drag threshold on the source, then over the panel in steps: each step is one
    # motion the drag answers. Moving on until the source hears the panel take the drag makes
    # the order not depend on how fast either side runs.
    xdotool("mousemove", "--sync", str(start[0] - 20), str(start[1]))
    deadline = time.monotonic() + DEADLINE_S
    step = 0
    while not source.heard("drag source: accepted copy"):
        if time.monotonic() > deadline:
            xdotool("mouseup", "1")
            fail("the panel never took the drag")
        step += 1
        x = target[0] + (step % 7) * 3
        xdotool("mousemove", str(x), str(target[1]))
        time.sleep(0.05)
    # The drag's entry reached the page: its drop area shows the drag over it.
    until("the page to show the drag over it", hover, time.monotonic() + DEADLINE_S)
    print("drop_on_panel: hover shown", flush=True)
    xdotool("mouseup", "1")
    until("the drag's end at the source", lambda: source.heard("drag source: ended"), time.monotonic() + DEADLINE_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--press", action="append", default=[])
    parser.add_argument("--zone", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command to run")
    try:
        Atspi = need_gi()
    except Failed as failed:
        print(f"drop_on_panel: {failed}", file=sys.stderr, flush=True)
        return 1
    panel = subprocess.Popen(command)
    source = None
    failure = None
    try:
        window = window_of("Tavrel", DEADLINE_S)
        page = Page(Atspi)
        for name in args.press:
            page.press(name)
        # A point of the drop area's own background beside its centred words (the drag's own
        # icon follows the pointer, in the middle of the window).
        def spot():
            x, y, _, h = page.box(args.zone)
            return x - 8, y + h // 2

        over = spot()
        idle = colour_at(*over)
        _, _, pw, _ = geometry(window)
        source = Source(pw + 10, 40, args.file)
        drag(source, window, lambda: colour_at(*over) != idle)
        name = os.path.basename(args.file)
        until(f'the page to show the dropped "{name}"', lambda: page.shows(name), time.monotonic() + DEADLINE_S)
        # The hover ended (GTK tells of a leave just before the drop) and the drop still went on.
        # The area is smaller once it lists files.
        after = spot()
        until("the drop area to show no drag", lambda: colour_at(*after) == idle, time.monotonic() + DEADLINE_S)
        print("drop_on_panel: hover gone", flush=True)
        print("drop_on_panel: dropped", flush=True)
    except Failed as failed:
        failure = str(failed) + (f" (the drag source said: {source.lines})" if source is not None else "")
        print(f"drop_on_panel: {failure}", file=sys.stderr, flush=True)
    finally:
        with open(args.release, "w", encoding="utf-8"):
            pass
        if source is not None:
            source.close()
    # Released, the panel settles and ends on its own: what it printed tells how far it got.
    try:
        code = panel.wait(timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        panel.kill()
        print("drop_on_panel: the panel did not end once released", file=sys.stderr, flush=True)
        return 1
    return 1 if failure else code


if __name__ == "__main__":
    sys.exit(main())
