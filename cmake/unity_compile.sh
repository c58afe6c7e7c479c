#!/usr/bin/env bash
# The compiler launcher of the batched trees (TAVREL_UNITY): runs the compile command it is given
# as it is, except that a batch which does not compile as one translation unit (two of its files
# define one name at file scope) is compiled file by file and the objects joined into the batch's
# object, with a warning that names the batch. So a name clash that only batching shows costs
# that batch some time, never the build, and leaves a mark that the batched trees' tests fail on
# (tests/batches); `bash scripts/unity-check.sh` lists the clashes. Two headers that define one
# name fail the build instead (below).
set -uo pipefail
args=("$@")
src="" out="" dep="" root=""
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -c) src=${args[i + 1]} ;;
    -o) out=${args[i + 1]} ;;
    -MF) dep=${args[i + 1]} ;;
    -ffile-prefix-map=*/=) root=${args[i]#-ffile-prefix-map=}; root=${root%/=} ;;
  esac
done
case "$src" in
  */unity/*.cpp) ;;
  *) exec "$@" ;;
esac
errors="$out.batch-errors"
# A batch compiled file by file leaves a mark beside its object, with the error that split it:
# the batched trees' tests fail on any such mark, so a clash is renamed away rather than paid for
# by every cold build.
mark="$out.unbatched"
if "$@" 2>"$errors"; then
  cat "$errors" >&2
  rm -f "$errors" "$mark"
  exit 0
fi
if [ -z "$root" ] || [ -z "$out" ]; then
  cat "$errors" >&2
  exit 1
fi
# Two headers that define one name are no clash of the batch: every program that links both
# families' objects holds two definitions of one name, and one of them wins for both (a
# destructor, an inline function). That fails the build here, with both headers named.
clash=$(awk '
  /^[^ :]+\.(hpp|h):[0-9]+:[0-9]+: error: redefinition of / && !/anonymous/ { error = $0; next }
  error != "" && /: note: / {
    if ($0 ~ /^[^ :]+\.(hpp|h):[0-9]+:[0-9]+: note: .*previous(ly)? defin/) { print error; print; exit }
    error = ""
  }' "$errors")
if [ -n "$clash" ]; then
  echo "error: two headers define one name; rename one of them (found batching $src):" >&2
  echo "$clash" >&2
  rm -f "$errors"
  exit 1
fi
first=$(grep -m1 -E 'error:' "$errors")
echo "warning: $src does not compile as one batch ($first); its files are compiled alone" >&2
rm -f "$errors"
mapfile -t members < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$src")
objects=()
: >"$out.deps"
for ((k = 0; k < ${#members[@]}; k++)); do
  one=("${args[@]}")
  for ((i = 0; i < ${#one[@]}; i++)); do
    case "${one[i]}" in
      -c) one[i + 1]="$root/${members[k]}" ;;
      -o) one[i + 1]="$out.$k.o" ;;
      -MF) one[i + 1]="$out.$k.d" ;;
    esac
  done
  "${one[@]}" || exit 1
  objects+=("$out.$k.o")
  if [ -n "$dep" ]; then cat "$out.$k.d" >>"$out.deps"; rm -f "$out.$k.d"; fi
done
ld -r -o "$out" "${objects[@]}" || exit 1
rm -f "${objects[@]}"
if [ -n "$dep" ]; then mv "$out.deps" "$dep"; else rm -f "$out.deps"; fi
printf '%s: %s\n' "$src" "$first" >"$mark"
