#!/usr/bin/env bash
# Runs a test of the desktop program with a person's folder of its own:
#   own_person_place.sh COMMAND [ARGS...]
# The desktop's processes of one person find each other in a folder computed from the user and
# the home folder of the system's entry for it, never from the environment, so every test of the
# machine's user would meet every other there. In a mount namespace of its own the test gets an
# empty folder in its place, which ends with it. Where no namespace can be made (no right to),
# the test runs as it is, and tests that run side by side may then meet. Nested runs keep the
# outer one's folder.
set -euo pipefail
if [ -n "${TAVREL_TEST_OWN_PERSON_PLACE:-}" ]; then
  exec "$@"
fi
export TAVREL_TEST_OWN_PERSON_PLACE=1
uid=$(id -u)
home=$(getent passwd "$uid" | cut -d: -f6)
place="$home/.cache/ov.tavrel.desktop/person-$uid"
if [ -n "$home" ] && mkdir -p "$place" 2>/dev/null && chmod 700 "$place" 2>/dev/null &&
   unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private -- /bin/sh -c \
    'mount -t tmpfs -o mode=0700,size=4m tmpfs "$0" && exec "$@"' "$place" "$@"
fi
exec "$@"
