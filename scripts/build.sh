#!/usr/bin/env bash
# Configures and builds the "cli" flavour (command-line client, foreground and background
# server) into build/. Extra arguments go to CMake, e.g. -DLUMADORA_SANITIZE=ON.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${LUMADORA_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build_dir" -G Ninja -DLUMADORA_FLAVOR=cli "$@" >/dev/null
ninja -C "$build_dir"
