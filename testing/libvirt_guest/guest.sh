#!/usr/bin/env bash
# A real libvirt guest for the tests: Debian's kernel and an initramfs of Debian's busybox-static
# and qemu-guest-agent, run by a real libvirtd as a domain whose QEMU guest agent answers on its
# channel. Everything comes from Debian's packages: the kernel package is fetched with
# `apt-get download` and unpacked with `dpkg-deb -x`, never installed as this machine's own.
#
#   guest.sh check                 exit 0 when this machine can run the guest; else exit 3 and
#                                  the reason on standard output
#   guest.sh build                 the kernel and initramfs into the cache (once per kernel)
#   guest.sh xml NAME DIR          the domain's XML: its kernel, initramfs and console log in DIR
#   guest.sh daemons               libvirt's daemons answering (started when they do not)
#   guest.sh stage NAME DIR        all of the above: DIR holds the kernel, the initramfs and NAME.xml
#   guest.sh up NAME DIR           stage, then defines and starts NAME and waits for its agent's
#                                  guest-ping (bounded); prints the seconds it took
#   guest.sh down NAME             destroys and undefines NAME; fails when it is still known
#   guest.sh selftest              up, one guest-ping, down, and NAME gone; exit 3 (skipped) when
#                                  the machine cannot run the guest, but in CI (CI=true) a failure
#
# The domain runs under QEMU's software CPU (type 'qemu'): /dev/kvm on these machines belongs to
# a nested hypervisor that boots no stock kernel. TAVREL_GUEST_CACHE is where the kernel and the
# initramfs are kept (default ${XDG_CACHE_HOME:-~/.cache}/tavrel-test-guest).
set -euo pipefail
shopt -s inherit_errexit

uri=qemu:///session
boot_seconds=${TAVREL_GUEST_BOOT_SECONDS:-120}
cache=${TAVREL_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrel-test-guest}
# The programs and the Debian package of each.
needs=(
  "virsh libvirt-clients" "libvirtd libvirt-daemon-system" "virtlogd libvirt-daemon-system"
  "qemu-system-x86_64 qemu-system-x86" "busybox busybox-static" "qemu-ga qemu-guest-agent"
  "depmod kmod" "cpio cpio" "dpkg-deb dpkg" "apt-get apt" "flock util-linux"
)

die() { echo "guest.sh: $*" >&2; exit 1; }

found() { PATH="$PATH:/usr/sbin:/sbin" command -v "$1" >/dev/null 2>&1; }

check() {
  local missing=() pair program package
  for pair in "${needs[@]}"; do
    read -r program package <<<"$pair"
    found "$program" || missing+=("$program ($package)")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing: ${missing[*]}; scripts/install-deps.sh --tests installs them"
    return 3
  fi
  if [ "$(id -u)" -ne 0 ] && ! virsh -c "$uri" uri >/dev/null 2>&1; then
    echo "libvirt's session daemon does not answer on $uri for $(id -un), and only root starts one here"
    return 3
  fi
  return 0
}

export PATH="$PATH:/usr/sbin:/sbin"

kernel_package() {
  # The versioned image the metapackage points at.
  apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# The modules, in modules.dep order (each one's dependencies first, the last listed first), that
# the agent's port needs: the PCI transport and virtio_console.
module_order() {
  local tree=$1 kver=$2 wanted line dep seen=" "
  for wanted in virtio_pci virtio_console; do
    line=$(grep -E "(^|/)$wanted\.ko(\.[a-z]+)?:" "$tree/lib/modules/$kver/modules.dep") ||
      die "$wanted is not a module of $kver"
    local deps i
    read -r -a deps <<<"${line#*:}"
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do
      dep=${deps[$i]}
      case "$seen" in *" $dep "*) ;; *) echo "$dep"; seen="$seen$dep " ;; esac
    done
    dep=${line%%:*}
    case "$seen" in *" $dep "*) ;; *) echo "$dep"; seen="$seen$dep " ;; esac
  done
}

build() {
  mkdir -p "$cache"
  exec 8>"$cache/.lock"
  flock -w 300 8 || die "waited 300 s for $cache/.lock, which another build of the guest holds"
  local package kver
  package=$(kernel_package)
  [ -n "$package" ] || die "apt knows no linux-image-amd64 (run apt-get update)"
  kver=${package#linux-image-}
  # The initramfs is made again when the steps that make it change, or a package it holds.
  local stamp
  stamp="$package $(declare -f build module_order | sha256sum | cut -c1-16) $(dpkg-query -W -f='${Version}' qemu-guest-agent busybox-static)"
  if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ] && [ -f "$cache/vmlinuz" ] && [ -f "$cache/initrd" ]; then
    exec 8>&-
    return 0
  fi
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # A subshell that stops at its first failure, and this script with it.
  (
    set -e
    cd "$work"
    if ! apt-get download "$package" >/dev/null 2>download.log; then
      cat download.log >&2
      exit 1
    fi
    dpkg-deb -x ./*.deb tree
    depmod -b tree "$kver"
    local root=$work/root
    mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,var,etc,modules,lib64}
    ln -s ../run "$root/var/run"
    cp /usr/bin/busybox "$root/bin/busybox"
    # qemu-ga with every library it loads, at the same paths, and the loader.
    install -D /usr/sbin/qemu-ga "$root/usr/sbin/qemu-ga"
    local lib
    for lib in $(ldd /usr/sbin/qemu-ga | awk '/=> \// { print $3 } /^\t\/[^ ]+ / { print $1 }'); do
      install -D "$lib" "$root$lib"
    done
    [ -e "$root/lib64/ld-linux-x86-64.so.2" ] || cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
    : >"$root/modules/order"
    local module
    for module in $(module_order tree "$kver"); do
      cp "tree/lib/modules/$kver/$module" "$root/modules/"
      basename "$module" >>"$root/modules/order"
    done
    # The agent's guest-shutdown runs /sbin/shutdown; nothing is left to save in a RAM disk.
    printf '#!/bin/busybox sh\nsync\nexec /bin/busybox poweroff -f\n' >"$root/sbin/shutdown"
    chmod 755 "$root/sbin/shutdown"
    cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "guest: $m did not load"; done
# No udev: the agent's port is the one whose name the host gave the channel.
port=
for i in $(seq 1 100); do
  for d in /sys/class/virtio-ports/*; do
    [ -f "$d/name" ] && [ "$(cat "$d/name")" = org.qemu.guest_agent.0 ] && port=/dev/${d##*/}
  done
  [ -n "$port" ] && [ -e "$port" ] && break
  sleep 0.1
done
echo "guest: agent port ${port:-missing}"
while :; do
  /usr/sbin/qemu-ga -m virtio-serial -p "$port" -t /run
  sleep 1
done
EOF
    chmod 755 "$root/init"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >initrd
    cp "tree/boot/vmlinuz-$kver" vmlinuz
    chmod 644 initrd vmlinuz
  )
  mv -f "$work/vmlinuz" "$cache/vmlinuz"
  mv -f "$work/initrd" "$cache/initrd"
  echo "$stamp" >"$cache/stamp"
  rm -rf "$work"
  trap - EXIT
  exec 8>&-
}

# Text as it stands inside an XML attribute or element.
xml_text() {
  sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e "s/'/\&apos;/g" -e 's/"/\&quot;/g' <<<"$1"
}

# Succeeds when another user may search every folder from / down to $1; else prints the first
# folder that shuts them out. QEMU runs as libvirt's own user, which must reach the guest's files.
open_to_others() {
  local at shut=
  at=$(realpath -m -- "$1")
  while :; do
    case "$(stat -L -c %A -- "$at" 2>/dev/null)" in
      d????????[xt]) ;;
      *) shut=$at ;;
    esac
    [ "$at" = / ] && break
    at=$(dirname -- "$at")
  done
  [ -z "$shut" ] && return 0
  echo "$shut"
  return 1
}

xml() {
  local name dir
  name=$(xml_text "$1")
  dir=$(xml_text "$2")
  cat <<EOF
<domain type='qemu'>
  <name>$name</name>
  <memory unit='MiB'>512</memory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <kernel>$dir/vmlinuz</kernel>
    <initrd>$dir/initrd</initrd>
    <cmdline>console=ttyS0 quiet panic=-1</cmdline>
  </os>
  <features><acpi/></features>
  <on_poweroff>destroy</on_poweroff>
  <on_reboot>destroy</on_reboot>
  <on_crash>destroy</on_crash>
  <devices>
    <serial type='file'><source path='$dir/console.log'/></serial>
    <channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>
    <memballoon model='none'/>
  </devices>
</domain>
EOF
}

daemons() {
  if virsh -c "$uri" uri >/dev/null 2>&1; then return 0; fi
  [ "$(id -u)" -eq 0 ] || die "libvirt does not answer on $uri"
  mkdir -p /run/lock
  exec 9>/run/lock/tavrel-test-libvirtd.lock
  flock -w 60 9 || die "waited 60 s for /run/lock/tavrel-test-libvirtd.lock, which another start of libvirtd holds"
  if ! virsh -c "$uri" uri >/dev/null 2>&1; then
    # No systemd here: the daemons put themselves in the background.
    # The daemons outlive this script: they must not hold its lock.
    pgrep -x virtlogd >/dev/null || virtlogd -d 9>&-
    if ! pgrep -x libvirtd >/dev/null; then
      if [ -e /dev/kvm ]; then
        # Here /dev/kvm answers libvirt's probe of QEMU, run as root, but not QEMU's own user, so
        # libvirt would find its probe stale and probe again (48 s) on every define. The daemon
        # gets a /dev/kvm that nobody opens, in a mount namespace of its own (the guest runs
        # under QEMU's software CPU anyway), and a qemu.conf that gives QEMU no private /dev,
        # whose making would move that mount.
        local hidden="$cache/no-kvm" conf="$cache/qemu.conf"
        : >"$hidden"
        chmod 600 "$hidden"
        { cat /etc/libvirt/qemu.conf; echo 'namespaces = [ ]'; } >"$conf"
        # shellcheck disable=SC2016 # the inner shell expands its own arguments
        unshare -m --propagation private sh -c \
          'mount --bind "$1" /dev/kvm && mount --bind "$2" /etc/libvirt/qemu.conf && exec libvirtd -d' \
          sh "$hidden" "$conf" 9>&-
      else
        libvirtd -d 9>&-
      fi
    fi
    local i
    for i in $(seq 1 100); do
      virsh -c "$uri" uri >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  exec 9>&-
  virsh -c "$uri" uri >/dev/null 2>&1 || die "libvirtd did not come up"
}

ping_agent() {
  virsh -c "$uri" qemu-agent-command "$1" '{"execute":"guest-ping"}' >/dev/null 2>&1
}

stage() {
  local name=$1 dir=$2
  mkdir -p "$dir"
  chmod 755 "$dir"
  local shut
  shut=$(open_to_others "$dir") ||
    die "QEMU runs as libvirt's own user, which cannot enter $shut and so not $dir: stage the guest in a folder every user may enter"
  build
  daemons
  down "$name" >/dev/null 2>&1 || true
  # QEMU runs as libvirt's own user, which may not read the cache in a home folder.
  install -m 644 "$cache/vmlinuz" "$cache/initrd" "$dir/"
  xml "$name" "$dir" >"$dir/$name.xml"
}

up() {
  local name=$1 dir=$2
  stage "$name" "$dir"
  virsh -c "$uri" define "$dir/$name.xml" >/dev/null
  local start=$SECONDS
  virsh -c "$uri" start "$name" >/dev/null
  while ! ping_agent "$name"; do
    local state
    state=$(virsh -c "$uri" domstate "$name" 2>/dev/null || echo gone)
    if [ "$state" != running ] || [ $((SECONDS - start)) -ge "$boot_seconds" ]; then
      echo "guest.sh: the agent of $name did not answer ($state after $((SECONDS - start)) s); its console:" >&2
      tail -n 20 "$dir/console.log" >&2 2>/dev/null || true
      down "$name" || true
      exit 1
    fi
    sleep 0.5
  done
  echo $((SECONDS - start))
}

down() {
  local name=$1
  virsh -c "$uri" destroy "$name" >/dev/null 2>&1 || true
  virsh -c "$uri" undefine "$name" >/dev/null 2>&1 || true
  if virsh -c "$uri" domstate "$name" >/dev/null 2>&1; then die "$name is still known to libvirt"; fi
}

selftest() {
  local seconds reason
  if ! reason=$(check); then
    # CI installs every package and runs every test: a skip there is a failure.
    [ "${CI:-}" = true ] && die "the guest cannot run in CI: $reason"
    echo "guest.sh: skipped: $reason"
    exit 3
  fi
  self_name="tavrel-kit-$$"
  # A TMPDIR of mode 0700 or one under a private home would shut QEMU out of the guest's files.
  local base
  for base in "${TMPDIR:-/tmp}" /var/tmp /tmp; do open_to_others "$base" >/dev/null && break; done
  self_dir=$(mktemp -d "$base/tavrel-kit.XXXXXX")
  trap 'down "$self_name" >/dev/null 2>&1 || true; rm -rf "$self_dir"' EXIT
  local name=$self_name
  seconds=$(up "$name" "$self_dir")
  ping_agent "$name" || die "the agent of $name did not answer guest-ping"
  echo "guest.sh: $name answered guest-ping $seconds s after its start"
  down "$name"
  if virsh -c "$uri" list --all --name | grep -qx "$name"; then die "$name is still listed"; fi
  echo "guest.sh: $name is gone"
}

case "${1:-}" in
  check) check ;;
  build) build ;;
  xml) [ $# -eq 3 ] || die "usage: guest.sh xml NAME DIR"; xml "$2" "$3" ;;
  daemons) daemons ;;
  stage) [ $# -eq 3 ] || die "usage: guest.sh stage NAME DIR"; stage "$2" "$3" ;;
  up) [ $# -eq 3 ] || die "usage: guest.sh up NAME DIR"; up "$2" "$3" ;;
  down) [ $# -eq 2 ] || die "usage: guest.sh down NAME"; down "$2" ;;
  selftest) selftest ;;
  *) die "usage: guest.sh check|build|xml|daemons|stage|up|down|selftest" ;;
esac
