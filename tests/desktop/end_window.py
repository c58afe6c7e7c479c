#!/usr/bin/python3
# Ends a window process of the desktop program one way a person's session does, under the display
# of with_display.sh:
#   end_window.py --calls FILE --wait LINE... --end HOW -- COMMAND...
# It starts COMMAND (its input the null device), waits until the fake program's call log FILE
# holds each LINE (the runs that hang), then ends it: HOW is "TERM", "INT" or "HUP" (that signal)
# or "close" (the window manager's close button: WM_DELETE_WINDOW to its window). It waits
# for COMMAND to exit and prints one JSON line: {"exit": CODE, "seconds": HOW_LONG}. Every wait has
# a deadline; what it waited for is said when one passes.
import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

DEADLINE_S = 60


class Failed(Exception):
    pass


def until(what, probe, seconds=DEADLINE_S):
    deadline = time.monotonic() + seconds
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failed(f"gave up waiting for {what}")
        time.sleep(0.05)


def calls_hold(path, lines):
    try:
        with open(path, encoding="utf-8") as f:
            seen = f.read().splitlines()
    except FileNotFoundError:
        return False
    return all(any(call.startswith(line) for call in seen) for line in lines)


def windows_of(pid):
    done = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", "."], capture_output=True, text=True,
                          timeout=30, check=False)
    return [int(w) for w in done.stdout.split()]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(window):
    """What a window manager's close button sends: WM_PROTOCOLS with WM_DELETE_WINDOW."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise Failed("no display to send the close to")
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", required=True)
    parser.add_argument("--wait", action="append", default=[])
    parser.add_argument("--end", required=True, choices=["TERM", "INT", "HUP", "close"])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        until("the runs " + ", ".join(args.wait), lambda: calls_hold(args.calls, args.wait) or child.poll() is not None)
        if child.poll() is not None:
            raise Failed(f"the program ended before its runs started: exit {child.returncode}")
        started = time.monotonic()
        if args.end == "close":
            for window in until("the window", lambda: windows_of(child.pid)):
                ask_to_close(window)
        else:
            child.send_signal(getattr(signal, "SIG" + args.end))
        code = child.wait(timeout=DEADLINE_S)
        print(json.dumps({"exit": code, "seconds": round(time.monotonic() - started, 1)}), flush=True)
    except (Failed, subprocess.TimeoutExpired) as e:
        print(f"end_window: {e}", file=sys.stderr, flush=True)
        child.kill()
        child.wait()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
