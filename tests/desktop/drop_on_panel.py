#!/usr/bin/python3
# Drags a file onto a running panel as a person would, under the display of with_display.sh:
#   drop_on_panel.py --file PATH --release FILE [--press NAME]... [--shows TEXT]... -- COMMAND...
# It starts COMMAND (the panel, its output passed through), waits for its window "Tavrel", presses
# each control NAME in turn through the accessibility bus (each waited for), waits until the page
# shows every TEXT, then drags PATH from drag_source.py's window onto the panel with xdotool:
# the button is let go only once the drag source has heard the panel accept the drag. Once the
# page shows the dropped file's name, it creates FILE (the fake program's sign to answer what it
# held, which lets the panel's test mode end) and waits for COMMAND; its exit code is this one's.
# Every wait has a deadline; what it waited for is said when one passes.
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
        from gi.repository import Atspi
    except (ImportError, ValueError):
        fail("the accessibility bus's client is missing: install the Debian packages gir1.2-atspi-2.0 and at-spi2-core")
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

    def __init__(self, Atspi, pid):
        self.Atspi = Atspi
        self.pid = pid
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

    def press(self, name):
        roles = {self.Atspi.Role.PUSH_BUTTON, self.Atspi.Role.PAGE_TAB, self.Atspi.Role.TOGGLE_BUTTON, self.Atspi.Role.LINK}
        node = until(f'a control named "{name}"', lambda: self.find(name, roles), time.monotonic() + DEADLINE_S)
        # A button's first action is its press (the web view gives it no name).
        if node.get_n_actions() < 1 or not node.do_action(0):
            fail(f'the control "{name}" cannot be pressed')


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


def drag(source, page_window, path):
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
    xdotool("mouseup", "1")
    until("the drag's end at the source", lambda: source.heard("drag source: ended"), time.monotonic() + DEADLINE_S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--file", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--press", action="append", default=[])
    parser.add_argument("--shows", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        fail("no command to run")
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
        page = Page(Atspi, panel.pid)
        for name in args.press:
            page.press(name)
        for text in args.shows:
            until(f'the page to show "{text}"', lambda t=text: page.shows(t), time.monotonic() + DEADLINE_S)
        _, _, pw, _ = geometry(window)
        source = Source(pw + 10, 40, args.file)
        drag(source, window, args.file)
        name = os.path.basename(args.file)
        until(f'the page to show the dropped "{name}"', lambda: page.shows(name), time.monotonic() + DEADLINE_S)
        print("drop_on_panel: dropped", flush=True)
    except Failed as failed:
        failure = str(failed)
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
