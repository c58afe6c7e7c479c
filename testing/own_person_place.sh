#!/usr/bin/env bash
# Runs a test of the desktop program with a person's folder of its own:
#   own_person_place.sh COMMAND [ARGS...]
# The desktop's processes of one person find each other in a folder computed from the user and
# the home folder of the system's entry for it, never from the environment, so every test of the
# machine's user would meet every other there, and the person's own running tray. In a mount
# namespace of its own the test gets an empty folder in its place, which ends with it. A user
# without the right to one (a person's machine) gets it in a user namespace of its own that maps
# the user to itself; the rights that namespace gives are dropped before the test starts. Where
# neither can be made, the tests of this user take the person's folder one at a time, and a
# tray of the person's that runs meanwhile is met. Nested runs keep the outer one's folder.
set -euo pipefail
if [ -n "${TAVREL_TEST_OWN_PERSON_PLACE:-}" ]; then
  exec "$@"
fi
export TAVREL_TEST_OWN_PERSON_PLACE=1
uid=$(id -u)
home=$(getent passwd "$uid" | cut -d: -f6)
place="$home/.cache/ov.tavrel.desktop/person-$uid"
if [ -z "$home" ] || ! mkdir -p "$place" 2>/dev/null || ! chmod 700 "$place" 2>/dev/null; then
  exec "$@"
fi
mount_place='mount -t tmpfs -o mode=0700,size=4m tmpfs "$0"'
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private -- /bin/sh -c "$mount_place"' && exec "$@"' "$place" "$@"
fi
if command -v setpriv >/dev/null &&
   unshare --user --map-current-user --mount --propagation private true 2>/dev/null; then
  exec unshare --user --map-current-user --keep-caps --mount --propagation private -- /bin/sh -c \
    "$mount_place"' && exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"' "$place" "$@"
fi
echo "own_person_place.sh: no namespace can be made here: the desktop's tests of this user run one at a time" >&2
exec flock --close "$place/.one-test-at-a-time" "$@"
