"""A module that links the C++ runtime in carries only the parts of the runtime its code calls.
The runtime's locale facets (the stream reading of numbers, money and times) come along with its
file system part and its streams: they made the HTTP module five times its size, and a module's
bytes are all hashed before it is opened, on the first request of every command.

    module_runtime_test.py FILE...

Read from the files themselves (the facets' names stand in their type information). Exits 1
naming each file that carries them."""

import sys

MARKS = (b"money_get", b"time_get")


def main():
    found = []
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        if any(mark in data for mark in MARKS):
            found.append(path)
    for path in found:
        print(f"{path}: carries the C++ runtime's locale facets (money_get, time_get)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
