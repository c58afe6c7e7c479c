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
captured=$(mktemp -d)
trap 'rm -rf "$captured"' EXIT
for binary in "$@"; do
  if [ ! -x "$binary" ]; then
    echo "$binary is not built: build the test binaries first" >&2
    exit 1
  fi
  # The binaries' own failures are their tests' to report; here only their scripts count.
  TAVREL_POWERSHELL_CAPTURE="$captured" "$binary" --gtest_brief=1 >/dev/null 2>&1 || true
done
mapfile -t golden < <(find "$root/cli" "$root/devkit" "$root/desktop" -path '*/testdata/*' -name '*.ps1' | sort)
status=0
node "$here/lint.mjs" scripts "$here/cmdlets.json" "$captured" "${golden[@]}" || status=1
node "$here/lint.mjs" sources "$here/cmdlets.json" "$root" "$captured" "${golden[@]}" || status=1
exit $status
