#!/usr/bin/env bash
# Checks that every target still compiles in batches, as CI's Release and sanitizer trees
# compile it (TAVREL_UNITY in cmake/tavrel.cmake), in a few minutes: each batch is only parsed
# (-fsyntax-only), in build-unity/. A name that two files of one target both define at file
# scope (an anonymous-namespace helper, a `static` function) fails here with both files named,
# before it fails CI; rename one of them, or move the shared helper into the family's header.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="${TAVREL_UNITY_BUILD_DIR:-$root/build-unity}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVREL_WERROR=ON -DTAVREL_UNITY=ON \
  -DTAVREL_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" >/dev/null
# The one header the build writes (the build identity) is included by a batch: it is made first,
# as the build makes it before that batch.
cmake --build "$build" --target tavrel_build_identity >/dev/null
# The sources the build generates (the embedded pages, the catalogues) are compiled alone anyway.
python3 - "$build/compile_commands.json" >"$build/unity-commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if "/unity/" not in entry["file"]:
        continue
    args = shlex.split(entry["command"])
    if "-o" in args:
        at = args.index("-o")
        del args[at:at + 2]
    # The compiler itself, not the cache in front of it: a syntax check leaves nothing to keep.
    while args and (args[0] == "env" or "=" in args[0] or args[0].endswith(("ccache", "unity_compile.sh"))):
        args.pop(0)
    print(entry["directory"] + "\t" + shlex.join(args + ["-fsyntax-only"]))
PY
jobs="${TAVREL_JOBS:-$(nproc)}"
failed=0
tr '\t' '\n' <"$build/unity-commands" | xargs -d '\n' -n 2 -P "$jobs" sh -c 'cd "$0" && eval "$1"' || failed=1
count=$(wc -l <"$build/unity-commands")
if [ "$failed" -ne 0 ]; then
  echo "unity check: a batch does not compile (see above)" >&2
  exit 1
fi
echo "unity check: $count batches compile" >&2
