#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build and test the
# firmware on the host. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  libgtest-dev libgmock-dev
  libmbedtls-dev libcjson-dev liblodepng-dev
  dosfstools mtools exfatprogs libarchive-tools
  clang clang-14 libclang-rt-14-dev clang-format python3 libpng-dev liblodepng-dev libqrcodegen-dev
  librlottie-dev libslirp-dev libsdl2-dev
  # The CA bundle a new simulator card gets for the fetch client.
  ca-certificates
  # Peers of the tests: the window under a virtual X server (and xwd, which
  # grabs it as an X client sees it), the networks'
  # clients and servers (a TAP in a namespace, a broker, HTTP and TLS).
  xvfb xauth x11-apps iperf udhcpc iproute2 util-linux curl avahi-utils openssl
  mosquitto mosquitto-clients python3-paho-mqtt python3-websockets netcat-openbsd
  # The system calls that show the simulated network stays on this computer.
  strace
  # The Kermit receivers the co-processor upload is checked against.
  gkermit ckermit
  # The browser the web page is tested in (driven by playwright-core, below).
  chromium
)
# Node.js with npm for the browser test's driver, unless the machine has them.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # One line says what the quiet minutes are for.
  echo "setup: installing ${#missing[@]} Debian packages (apt-get): ${missing[*]}" >&2
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# lwIP is built from the distribution's source package with the device's
# options (the prebuilt library is configured unlike the device). The source
# is kept outside the tree, where CMake looks for it (TAVO_LWIP_SOURCE).
lwip_version=2.1.3
lwip_cache=/var/cache/tavobar
lwip_dir=$lwip_cache/lwip-$lwip_version
if [ ! -f "$lwip_dir/src/core/init.c" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Source entries mirror the machine's own binary entries, so no host is
  # named here.
  if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
        $sudo tee /etc/apt/sources.list.d/tavobar-src.list >/dev/null
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      case $f in */tavobar-src-*) continue ;; esac
      sed 's/^Types:.*/Types: deb-src/' "$f" |
        $sudo tee "/etc/apt/sources.list.d/tavobar-src-$(basename "$f")" >/dev/null
    done
    $sudo apt-get update -qq
  fi
  echo "setup: fetching lwIP $lwip_version's source (apt-get source lwip) into $lwip_dir" >&2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  fetch() { (cd "$work" && apt-get source -q lwip) >"$work.log" 2>&1; }
  # Lists older than the source entries: read them again once.
  if ! fetch && ! { $sudo apt-get update -qq && fetch; }; then
    cat "$work.log" >&2
    echo "setup: apt-get source lwip failed" >&2
    exit 1
  fi
  rm -f "$work.log"
  src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'lwip-*' | head -n1)
  got=$(sed -n 's/^#define LWIP_VERSION_\(MAJOR\|MINOR\|REVISION\) *\([0-9]*\).*/\2/p' \
    "$src/src/include/lwip/init.h" | paste -sd.)
  if [ "$got" != "$lwip_version" ]; then
    echo "setup: lwIP source is version '$got', $lwip_version is needed" >&2
    exit 1
  fi
  $sudo mkdir -p "$lwip_cache"
  $sudo rm -rf "$lwip_dir"
  $sudo cp -a "$src" "$lwip_dir"
fi

# The browser test's driver, as its lock file pins it (tests/browser); again
# only when the lock file changed since (the copy npm ci is stamped with).
browser=$(cd "$(dirname "$0")/../tests/browser" && pwd)
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.tavobar-lock.json"; then
  echo "setup: installing the browser test's driver (npm ci in tests/browser)" >&2
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$browser/package-lock.json" "$browser/node_modules/.tavobar-lock.json"
fi
