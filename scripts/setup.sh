#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Safe to run again: packages already present are left alone, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates
  # format and static checks
  clang-format clang-tidy
  # the libFuzzer build of bench/fuzz.sh (LUMADORA_FUZZ)
  clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libexpected-dev nlohmann-json3-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev libre2-dev libutf8proc-dev libzip-dev zlib1g-dev
  libavahi-client-dev libsystemd-dev
  # the media worker: FFmpeg's headers (its libraries are loaded only inside the worker) and
  # its system-call filter
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libseccomp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev procps curl python3 tzdata
  # the update tests' certificate authority, and the autostart entry's validator
  openssl desktop-file-utils
  # media tools the server drives
  ffmpeg
  # LAN presence
  dbus avahi-daemon avahi-utils
  # the menu-bar app's tests speak to a private session bus
  dbus-daemon
  # the build flavours' end-to-end test runs them in a network namespace of its own, and the
  # menu-bar app opens the settings page with xdg-open
  iproute2 util-linux xdg-utils
  # side-by-side references for the benchmark scripts
  nginx-light wrk
  # the settings page's browser tests, with the fonts its languages need
  chromium fonts-noto-cjk
)

# The settings page is built with the machine's Node.js (20 or later) and npm; Debian 12's own
# nodejs package is older than the page's build tools accept.
node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null 2>&1; then
  echo "setup: Node.js 20 or later with npm is needed to build the settings page" \
       "(found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
