#!/usr/bin/env bash
# Installs the Debian 12 packages that the build needs; with `--tests`, also what the tests start
# and the test tools installed from npm as locked; with `--fuzz`, also clang 16 for the sanitizer
# and fuzz builds. As root it runs apt-get; otherwise it prints the exact command to run and stops.
set -euo pipefail
tests=false
fuzz=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    --fuzz) fuzz=true ;;
    *) echo "usage: install-deps.sh [--tests] [--fuzz]" >&2; exit 2 ;;
  esac
done
# What configuring and building the programs needs (scripts/tavrel.sh asks for these alone).
packages=(
  g++ binutils cmake ninja-build pkg-config ccache git
  # LLVM's linker: links the test binaries in a fraction of GNU ld's time (CMakeLists.txt).
  lld-16
  nlohmann-json3-dev libfmt-dev libyaml-cpp-dev libpcre2-dev libzstd-dev zlib1g-dev
  libssl-dev libcurl4-openssl-dev libcpp-httplib-dev libtomlplusplus-dev libpugixml-dev
  libbrotli-dev libzip-dev libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libxml2-dev
  # libvirt's client library, which the libvirt module links (the guest agent of a local VM).
  libvirt-dev
  # The desktop program's window: GTK 3 and WebKitGTK (GLib, GDBus and libsoup come with them).
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  # The tray's icon and menu (StatusNotifierItem with dbusmenu) and its notices.
  libayatana-appindicator3-dev libnotify-dev
)
if $tests; then
  packages+=(
    # The Windows forms' compile check and the programs the tests start for real
    # (testing/external_programs.cpp keeps the list).
    g++-mingw-w64-x86-64-posix libnss3-tools openssl curl time
    python3 python3-minimal openssh-client openssh-server tmux tar qemu-utils dash coreutils grep
    xvfb dbus dbus-daemon bubblewrap shellcheck util-linux mount python3-dbus python3-gi
    nodejs python3-venv python3-setuptools-whl python3-wheel-whl unixodbc odbcinst chromium sqlite3
    imagemagick-6.q16 victoria-metrics xclip libxml2-utils bash
  )
  # The Windows desktop's clipboard copy runs under Wine (tests/windows_clipboard).
  packages+=(wine)
  # A real libvirt guest (testing/libvirt_guest/guest.sh): the daemon and QEMU, and the guest's
  # busybox, agent and module tools (its kernel is fetched with apt-get download, never
  # installed); python3-libvirt is the copy bench's floor.
  packages+=(libvirt-daemon-system libvirt-clients qemu-system-x86 busybox-static qemu-guest-agent kmod cpio
    python3-libvirt)
  # The loop metrics' families checked with promtool, and jq as their bench's baseline.
  packages+=(prometheus jq)
  # The host-only forward's and the telemetry relay's benches run socat's relay beside them.
  packages+=(socat)
  # The support scripts' test reads its firewall table with nft, the SSH server's sessions with
  # ss, and the closing timer's time with systemd-analyze.
  packages+=(nftables iproute2 systemd)
  # The choosers' display test presses Escape in a real dialog; the panel's drop test drags a file
  # from a small GTK window of its own (python3-gi with GTK 3's bindings) with it, and finds the
  # page's controls through the accessibility bus.
  packages+=(xdotool gir1.2-gtk-3.0 gir1.2-atspi-2.0 at-spi2-core)
  # npm comes with some builds of nodejs (the desktop pages' tools and the dependency tests use
  # it); Debian's own nodejs needs its npm package beside it.
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(npm)
  fi
fi
if $fuzz; then
  packages+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The desktop pages' tools (the page libraries and the browser driver of the page tests),
# exactly as locked; no install scripts run and no browser is downloaded (the tests use Debian's
# chromium).
install_ui_tools() {
  local tools
  tools="$(cd "$(dirname "$0")/.." && pwd)/desktop/ui/tools"
  if [ -f "$tools/package-lock.json" ] && command -v npm >/dev/null &&
    { [ ! -d "$tools/node_modules/@fluent/bundle" ] || [ ! -d "$tools/node_modules/playwright-core" ]; }; then
    (cd "$tools" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
  # The stock MCP client the end-to-end test drives `tavrel mcp` with, as locked.
  local client
  client="$(dirname "$tools")/../../tests/e2e/mcp_client"
  if [ -f "$client/package-lock.json" ] && [ ! -d "$client/node_modules/@modelcontextprotocol/sdk" ] && command -v npm >/dev/null; then
    (cd "$client" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
  # verdaccio, the npm registry the dependency tests start on loopback, as locked.
  local registry
  registry="$(dirname "$tools")/../../testing/verdaccio"
  if [ -f "$registry/package-lock.json" ] && [ ! -f "$registry/node_modules/verdaccio/bin/verdaccio" ] && command -v npm >/dev/null; then
    (cd "$registry" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
  # The PowerShell grammar (as WebAssembly) the cmdlet lint tokenises the scripts with, as locked.
  local lint
  lint="$(dirname "$tools")/../../testing/powershell_lint"
  if [ -f "$lint/package-lock.json" ] && [ ! -f "$lint/node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm" ] && command -v npm >/dev/null; then
    (cd "$lint" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  if $tests; then install_ui_tools; fi
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
if $tests; then install_ui_tools; fi
