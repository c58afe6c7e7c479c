# A stand-in for lizard in the ratchet tests: every line "def NAME LENGTH NLOC CCN" of a listed
# file is reported as lizard reports a function; a file named "crash" makes it fail loudly. A word
# that begins with "-" is an option to it, as to every real tool, and reads no file.
import sys

for path in sys.argv[1:]:
    if path.startswith("-"):
        continue
    if path.endswith("crash"):
        sys.stderr.write("x" * 600 + "tail of the error\n")
        sys.exit(2)
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            words = line.split()
            if len(words) == 5 and words[0] == "def":
                _, name, length, nloc, ccn = words
                print(f"{path}:{number}: warning: {name} has {nloc} NLOC, {ccn} CCN, 10 token, 0 PARAM, {length} length")
