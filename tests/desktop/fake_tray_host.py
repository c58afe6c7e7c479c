#!/usr/bin/python3
"""A desktop's tray host and notification server for the tray's tests, on the session bus.

    fake_tray_host.py [--no-actions] [--logind] [--slow-notices] STEPS -- PROGRAM [ARGS...]

Owns org.kde.StatusNotifierWatcher (so the tray registers an item instead of an XEmbed icon)
and org.freedesktop.Notifications (with or without the "actions" capability), starts PROGRAM,
then runs the steps of the file STEPS, one a line, printing one JSON line per answer. With
--logind it also starts a private bus of its own, hands it to PROGRAM as the system bus
(DBUS_SYSTEM_BUS_ADDRESS) and serves a login manager there whose one session is PROGRAM's. With --slow-notices the server records
each notice at once but answers its Notify call only 20 seconds later.

    menu LABEL       wait until the item's menu holds an entry labelled LABEL; print the menu
    title TEXT       wait until the item's title contains TEXT; print title and icon name
    click LABEL      send the entry labelled LABEL the event "clicked"
    notice TEXT      wait for a notice whose summary contains TEXT; print it
    notices          print every notice so far
    invoke ACTION    wait for a notice whose button is ACTION; emit ActionInvoked for the
                     newest such notice
A step that names a path (move, exists, gone, contains, after, count, ended) is a JSON array of its words,
["contains", PATH, T]; the others are their verb, a blank and the rest of the line.

    move FROM TO     rename the file FROM to TO (a later answer of the fake program)
    exists PATH      wait until PATH exists
    contains PATH T  wait until the file PATH holds the text T
    after PATH A B   wait until the file PATH holds the text B after its first text A
    gone PATH        wait until PATH does not exist
    count PATH N T   wait until exactly N lines of the file PATH hold the text T
    ended PATH S     wait until the file PATH holds a task's record that has ended (its "ended" a
                     time) in the state S: the task's own end, never a step's state in the record
    children N T     wait until exactly N child processes of PROGRAM have T in their command
                     line (when the host ends, those still running get 30 s to end, then are killed)
    signal SIG T     send the signal SIG (STOP, KILL, ...) to each child of PROGRAM with T in its
                     command line
    lock, unlock     the login manager's session signals Lock or Unlock (--logind)
    wake             the login manager signals the end of a sleep (--logind)
    sleep N          let N seconds pass
    kill [SIG]       end PROGRAM itself with SIGKILL (its children stay), or send it SIG (TERM, ...)
    lone SECTION     start PROGRAM --panel SECTION beside it, a panel no tray started (when the host
                     ends, it is asked to end with SIGTERM, then given 30 s)
    press LABEL      press an enabled button labelled LABEL in a window of the session, as the
                     accessibility bus shows it (waits for one)
    off LABEL        wait until every button labelled LABEL (at least one) is turned off
    engine-kill      kill a web process of the tray's panel not killed before (waits for one)
    display-end      end the X server the program runs under (with_display.sh names it)
    maps             print the shared objects PROGRAM has mapped (their file names, sorted)
    rss              print PROGRAM's resident memory in kB
    exit             wait for PROGRAM to end; print its exit code

A step that does not come true within 600 looks, 50 ms apart, and a minute of the clock (a loaded
machine runs the looks late, a blocked call makes them slow) prints {"timeout": STEP} and ends with 1.
"""
import json
import os
import signal
import subprocess
import sys
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
# A look at the tray waits this long for its answer, then is tried again on a later tick. While it
# waits this loop answers nobody, and the tray may itself be waiting on this host's notification
# server (libnotify asks at start): a short wait ends that deadlock at once, not after D-Bus's 25 s.
LOOK_TIMEOUT = 2
# The steps that name a path, which take their words only as a JSON array.
PATH_VERBS = ("move", "exists", "gone", "contains", "after", "count", "ended")


def say(value):
    print(json.dumps(value, sort_keys=True), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            self.items.append((sender, service))
        else:
            self.items.append((service, "/StatusNotifierItem"))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([p for _, p in self.items], signature="s")}


class Notifications(dbus.service.Object):
    def __init__(self, bus, actions, slow=False):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.actions = actions
        self.slow = slow
        self.notices = []

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"] if self.actions else ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        self.notices.append({"app": str(app), "summary": str(summary), "body": str(body),
                             "actions": [str(a) for a in actions],
                             "desktop_entry": str(hints.get("desktop-entry", "")),
                             "image": str(hints.get("image-path", ""))})
        number = dbus.UInt32(len(self.notices))
        if not self.slow:
            reply(number)
            return
        GLib.timeout_add(20000, lambda: reply(number) and False)

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, number):
        self.NotificationClosed(number, 3)

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "tavrel", "1", "1.2")

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, number, action):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, number, reason):
        pass


LOGIND = "org.freedesktop.login1"
SESSION_PATH = "/org/freedesktop/login1/session/auto"


class LoginManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method(LOGIND + ".Manager", in_signature="s", out_signature="o")
    def GetSession(self, name):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.signal(LOGIND + ".Manager", signature="b")
    def PrepareForSleep(self, going):
        pass


class LoginSession(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)

    @dbus.service.signal(LOGIND + ".Session", signature="")
    def Lock(self):
        pass

    @dbus.service.signal(LOGIND + ".Session", signature="")
    def Unlock(self):
        pass


def start_system_bus():
    """A dbus-daemon of its own, its address and the connection to it."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    return daemon, address, dbus.bus.BusConnection(address)


def alive(pid):
    """Whether `pid` runs and may still end on its own (a zombie has ended, a stopped one will not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "T", "t")
    except (OSError, IndexError):
        return False


def children_of(parent, text):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent and text in command:
            found.append(int(entry))
    return found


def web_processes_under(ancestor):
    """The web engine's page processes below `ancestor`, however deep (a sandbox may sit between)."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
            parents[int(entry)] = int(text.rsplit(")", 1)[1].split()[1])
            names[int(entry)] = text[text.index("(") + 1:text.rindex(")")]
        except (OSError, IndexError, ValueError):
            continue
    found = []
    for pid, name in names.items():
        if not name.startswith("WebKitWebProces"):
            continue
        up = parents.get(pid)
        while up and up != ancestor:
            up = parents.get(up)
        if up == ancestor:
            found.append(pid)
    return found


def describe(pid):
    """A child's command line and its TAVREL_DESKTOP_TRAY."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        command = [part.decode(errors="replace") for part in f.read().split(b"\0") if part]
    with open("/proc/%d/environ" % pid, "rb") as f:
        variables = dict(part.decode(errors="replace").partition("=")[::2] for part in f.read().split(b"\0") if part)
    return {"args": command[1:], "tray": variables.get("TAVREL_DESKTOP_TRAY")}


def layout_of(node):
    number, props, children = node
    entry = {}
    if props.get("type") == "separator":
        return {"separator": True}
    entry["label"] = str(props.get("label", ""))
    entry["enabled"] = bool(props.get("enabled", True))
    if props.get("toggle-type") == "checkmark":
        entry["checked"] = int(props.get("toggle-state", 0)) == 1
    kids = [layout_of(child) for child in children if bool(child[1].get("visible", True))]
    if kids:
        entry["entries"] = kids
    return entry


def find(node, label):
    number, props, children = node
    if str(props.get("label", "")) == label:
        return int(number)
    for child in children:
        found = find(child, label)
        if found is not None:
            return found
    return None


class Buttons:
    """The buttons of the session's windows, by their label, as the accessibility bus shows them
    (walked as drop_on_panel.py walks a panel's page)."""

    def __init__(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from drop_on_panel import Page, need_gi
        self.Atspi = need_gi()
        self.page = Page(self.Atspi)
        self.roles = {self.Atspi.Role.PUSH_BUTTON, self.Atspi.Role.TOGGLE_BUTTON}

    def labelled(self, label):
        """(button, whether it is on) for each button labelled `label`."""
        for node in self.page.nodes():
            try:
                if node.get_role() in self.roles and (node.get_name() or "").strip() == label:
                    yield node, node.get_state_set().contains(self.Atspi.StateType.ENABLED)
            except Exception:  # a node that went away while walked
                continue


def main():
    args = sys.argv[1:]
    actions = True
    logind = False
    slow = False
    while args and args[0] in ("--no-actions", "--logind", "--slow-notices"):
        actions = actions and args[0] != "--no-actions"
        logind = logind or args[0] == "--logind"
        slow = slow or args[0] == "--slow-notices"
        args = args[1:]
    steps_file, program = args[0], args[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    notifications = Notifications(bus, actions, slow)
    names = [dbus.service.BusName(WATCHER, bus), dbus.service.BusName(NOTIFICATIONS, bus)]
    environment = dict(os.environ)
    system = None
    if logind:
        daemon, address, system_bus = start_system_bus()
        system = (daemon, LoginManager(system_bus), LoginSession(system_bus))
        names.append(dbus.service.BusName(LOGIND, system_bus))
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = address
    child = subprocess.Popen(program, env=environment)
    spawned = set()
    lone = []
    buttons = []
    steps = [line.rstrip("\n") for line in open(steps_file) if line.strip()]
    loop = GLib.MainLoop()
    state = {"step": 0, "ticks": 0, "since": time.monotonic(), "code": 0}

    def item():
        if not watcher.items:
            return None
        name, path = watcher.items[-1]
        return bus.get_object(name, path, introspect=False)

    def menu_root():
        sni = item()
        if sni is None:
            return None
        props = dbus.Interface(sni, dbus.PROPERTIES_IFACE)
        path = props.Get("org.kde.StatusNotifierItem", "Menu", timeout=LOOK_TIMEOUT)
        menu = bus.get_object(watcher.items[-1][0], path, introspect=False)
        return dbus.Interface(menu, "com.canonical.dbusmenu"), menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu", timeout=LOOK_TIMEOUT)[1]

    def attempt(step):
        # A step that names a path is a JSON array of its words, so that a path with a space
        # cannot run into the words after it; the others are their verb and the rest of the line.
        if step.startswith("["):
            words = json.loads(step)
            verb, args = words[0], words[1:]
            rest = " ".join(args)
        else:
            verb, _, rest = step.partition(" ")
            args = None
            if verb in PATH_VERBS:
                raise SystemExit("the step " + verb + " names a path: give its words as a JSON array")
        if verb == "menu":
            got = menu_root()
            if got is None or find(got[1], rest) is None:
                return False
            say({"menu": [layout_of(child) for child in got[1][2]]})
            return True
        if verb == "title":
            sni = item()
            if sni is None:
                return False
            props = dbus.Interface(sni, dbus.PROPERTIES_IFACE)
            title = str(props.Get("org.kde.StatusNotifierItem", "Title", timeout=LOOK_TIMEOUT))
            if rest not in title:
                return False
            say({"title": title, "icon": str(props.Get("org.kde.StatusNotifierItem", "IconName"))})
            return True
        if verb == "click":
            got = menu_root()
            number = None if got is None else find(got[1], rest)
            if number is None:
                return False
            # The menu may be replaced between the layout read and the click, and the ids of the
            # old one are refused then: the step is tried again on the new layout.
            try:
                got[0].Event(dbus.Int32(number), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                             signature="isvu", timeout=5)
            except dbus.exceptions.DBusException as e:
                return e.get_dbus_name() == "org.freedesktop.DBus.Error.NoReply"
            return True
        if verb == "notice":
            for notice in notifications.notices:
                if rest in notice["summary"]:
                    say({"notice": notice})
                    return True
            return False
        if verb == "notices":
            say({"notices": notifications.notices})
            return True
        if verb == "invoke":
            numbers = [number for number, notice in enumerate(notifications.notices, 1)
                       if rest in notice["actions"][0::2]]
            if not numbers:
                return False
            notifications.ActionInvoked(numbers[-1], rest)
            return True
        if verb == "move":
            source, target = args
            os.replace(source, target)
            return True
        if verb in ("exists", "gone"):
            (path,) = args
            return os.path.exists(path) == (verb == "exists")
        if verb == "contains":
            path, text = args
            try:
                with open(path) as f:
                    return text in f.read()
            except OSError:
                return False
        if verb == "after":
            path, first, then = args
            try:
                with open(path) as f:
                    text = f.read()
            except OSError:
                return False
            at = text.find(first)
            return at >= 0 and then in text[at + len(first):]
        if verb == "count":
            path, number, text = args
            try:
                with open(path) as f:
                    return sum(text in line for line in f) == int(number)
            except OSError:
                return False
        if verb == "ended":
            path, wanted = args
            try:
                with open(path) as f:
                    record = json.load(f)
            except (OSError, ValueError):
                return False
            return (isinstance(record, dict) and record.get("state") == wanted
                    and isinstance(record.get("ended"), (int, float)) and not isinstance(record.get("ended"), bool))
        if verb == "children":
            number, _, text = rest.partition(" ")
            found = children_of(child.pid, text)
            spawned.update(found)
            if len(found) != int(number):
                return False
            say({"children": [describe(pid) for pid in found]})
            return True
        if verb == "signal":
            name, _, text = rest.partition(" ")
            for pid in children_of(child.pid, text):
                spawned.add(pid)
                os.kill(pid, getattr(signal, "SIG" + name))
            return True
        if verb in ("lock", "unlock", "wake"):
            if system is None:
                raise SystemExit(verb + " needs --logind")
            if verb == "lock":
                system[2].Lock()
            elif verb == "unlock":
                system[2].Unlock()
            else:
                system[1].PrepareForSleep(False)
            return True
        if verb == "sleep":
            state["slept"] = state.get("slept", 0) + 1
            if state["slept"] * 50 < float(rest) * 1000:
                return False
            state["slept"] = 0
            return True
        if verb == "maps":
            with open("/proc/%d/maps" % child.pid) as f:
                paths = {line.split(None, 5)[5].strip().removesuffix(" (deleted)") for line in f if len(line.split()) >= 6}
            say({"maps": sorted({os.path.basename(p) for p in paths if ".so" in os.path.basename(p)})})
            return True
        if verb == "rss":
            with open("/proc/%d/status" % child.pid) as f:
                kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            say({"rss_kb": kb})
            return True
        if verb == "engine-kill":
            # The page's web process of the tray's panel is killed, as the memory killer would.
            killed = state.setdefault("engines_killed", set())
            for panel in children_of(child.pid, "--panel"):
                for pid in web_processes_under(panel):
                    if pid not in killed:
                        killed.add(pid)
                        os.kill(pid, signal.SIGKILL)
                        return True
            return False
        if verb == "display-end":
            # The X server goes away under the program, as a closed session or a crash ends it.
            os.kill(int(os.environ["TAVREL_TEST_XVFB_PID"]), signal.SIGKILL)
            return True
        if verb == "kill":
            if rest:
                os.kill(child.pid, getattr(signal, "SIG" + rest))
            else:
                child.kill()
            return True
        if verb == "lone":
            # Not the tray's: no pipe to it, and nothing says a tray started it.
            panel_environment = {k: v for k, v in environment.items() if k != "TAVREL_DESKTOP_TRAY"}
            lone.append(subprocess.Popen([program[0], "--panel", rest], env=panel_environment, stdin=subprocess.DEVNULL))
            return True
        if verb in ("press", "off"):
            if not buttons:
                buttons.append(Buttons())
            found = list(buttons[0].labelled(rest))
            if verb == "off":
                return bool(found) and not any(on for _, on in found)
            for node, on in found:
                # A button's first action is its press.
                if on and node.get_n_actions() > 0 and node.do_action(0):
                    return True
            return False
        if verb == "exit":
            code = child.poll()
            if code is None:
                return False
            say({"exit": code})
            return True
        raise SystemExit("unknown step " + step)

    def tick():
        if state["step"] >= len(steps):
            loop.quit()
            return False
        step = steps[state["step"]]
        try:
            done = attempt(step)
        except dbus.exceptions.DBusException:
            done = False
        except BaseException as e:
            # Any other failure ends the host at once: an exception left to GLib would only drop
            # this timer, and the test would wait out its whole limit with nothing said.
            say({"error": step, "reason": repr(e)})
            state["code"] = 1
            loop.quit()
            return False
        if done:
            state["step"] += 1
            state["ticks"] = 0
            state["since"] = time.monotonic()
        else:
            state["ticks"] += 1
        if not done and state["ticks"] > 600 and time.monotonic() - state["since"] > 60:
            say({"timeout": step})
            state["code"] = 1
            loop.quit()
            return False
        return True

    GLib.timeout_add(50, tick)
    loop.run()
    if child.poll() is None:
        child.terminate()
        child.wait()
    for panel in lone:
        if panel.poll() is None:
            panel.terminate()
    for panel in lone:
        try:
            panel.wait(timeout=30)
        except subprocess.TimeoutExpired:
            panel.kill()
            panel.wait()
    # A child ends on its own a moment after PROGRAM (a panel stops its runs when its display or
    # its tray is gone): it is given that moment, on a loaded machine too, before it is killed.
    until = time.monotonic() + 30
    while any(alive(pid) for pid in spawned) and time.monotonic() < until:
        time.sleep(0.05)
    for pid in spawned:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if system is not None:
        system[0].terminate()
        system[0].wait()
    del names
    sys.exit(state["code"])


if __name__ == "__main__":
    main()
