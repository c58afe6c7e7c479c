#!/usr/bin/env bash
# Runs a command under a private X server and session bus, with a temporary HOME and XDG
# folders where the caller has set none, as the desktop program's end-to-end tests need:
#   with_display.sh COMMAND [ARGS...]
# The X server picks a free display and says which (-displayfd), so no number is guessed. The web
# view's sandbox is turned off only where bwrap cannot run (a container without user
# namespaces). Settings are kept in memory: a dconf service started by the bus would still be
# writing into the temporary folder while it is removed. The folder's removal never changes the
# command's exit status.
set -euo pipefail
# A person's folder of its own, as every test of the desktop has (kept when the test has one).
if [ -z "${TAVREL_TEST_OWN_PERSON_PLACE:-}" ]; then
  exec "$(dirname "$0")/../../testing/own_person_place.sh" "$0" "$@"
fi
for program in Xvfb dbus-run-session; do
  if ! command -v "$program" >/dev/null; then
    case "$program" in Xvfb) package=xvfb ;; *) package=dbus-daemon ;; esac
    echo "$program is missing: install the Debian package $package" >&2
    exit 1
  fi
done
work=$(mktemp -d)
cleanup() {
  local status=$?
  [ -z "${xvfb:-}" ] || kill "$xvfb" 2>/dev/null || true
  [ -z "${xvfb:-}" ] || wait "$xvfb" 2>/dev/null || true
  for _ in 1 2 3 4 5; do
    rm -rf "$work" 2>/dev/null && break
    read -r -t 0.2 < /dev/zero || true
  done
  [ ! -e "$work" ] || echo "with_display.sh: could not remove $work" >&2
  exit "$status"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/state" "$work/cache" "$work/run"
chmod 700 "$work/run"
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  read -r -t 0.1 < /dev/zero || true
done
[ -s "$work/display" ] || { echo "Xvfb did not say its display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# A test that ends the display itself (the X server going away under the program) ends this one.
export TAVREL_TEST_XVFB_PID="$xvfb"
export HOME="${HOME:-$work/home}" XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$work/config}"
export XDG_STATE_HOME="${XDG_STATE_HOME:-$work/state}" XDG_CACHE_HOME="${XDG_CACHE_HOME:-$work/cache}"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work/run}"
export GSETTINGS_BACKEND="${GSETTINGS_BACKEND:-memory}"
if ! bwrap --ro-bind / / true 2>/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
# A test of the program without a home or XDG folders names them in TAVREL_TEST_UNSET: the
# session's own are made above, and these are unset for the command alone.
for name in ${TAVREL_TEST_UNSET:-}; do unset "$name"; done
unset TAVREL_TEST_UNSET
dbus-run-session -- "$@"
