#!/usr/bin/env bash
# The cmdlet lint as one test: runs the script tests with TAVREL_POWERSHELL_CAPTURE set, so that
# every PowerShell script their fakes receive is kept, then lints those scripts and the golden
# .ps1 files of the source tree against cmdlets.json, and every Verb-Noun name in the PowerShell
# text of the program's sources.
#   run_lint.sh SOURCE_ROOT TEST_BINARY...
set -euo pipefail
root=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
  echo "node is missing: install the Debian package nodejs (scripts/install-deps.sh --tests)" >&2
  exit 1
fi
if [ ! -f "$here/node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm" ] ||
  [ ! -d "$here/node_modules/web-tree-sitter" ]; then
  echo "the npm packages tree-sitter-powershell and web-tree-sitter are missing: run scripts/install-deps.sh --tests" >&2
  exit 1
fi
# Each binary's tests run in this many shards side by side (the test's PROCESSORS in
# CMakeLists.txt): the lint waits for the slowest shard, not for every test one after another.
shards=4
captured=$(mktemp -d)
trap 'rm -rf "$captured"' EXIT
for binary in "$@"; do
  if [ ! -x "$binary" ]; then
    echo "$binary is not built: build the test binaries first" >&2
    exit 1
  fi
done
# The binaries' own failures are their tests' to report; here only their scripts count. A script
# is kept under its digest, so shards that meet the same one write the same file.
for binary in "$@"; do
  for ((shard = 0; shard < shards; shard++)); do printf '%s\0%s\0' "$binary" "$shard"; done
done | GTEST_TOTAL_SHARDS=$shards TAVREL_POWERSHELL_CAPTURE="$captured" xargs -0 -n 2 -P "$shards" \
  sh -c 'GTEST_SHARD_INDEX="$2" "$1" --gtest_brief=1 >/dev/null 2>&1 || true' shard
mapfile -t golden < <(find "$root/cli" "$root/devkit" "$root/desktop" -path '*/testdata/*' -name '*.ps1' | sort)
status=0
node "$here/lint.mjs" scripts "$here/cmdlets.json" "$captured" "${golden[@]}" || status=1
node "$here/lint.mjs" sources "$here/cmdlets.json" "$root" "$captured" "${golden[@]}" || status=1
exit $status
