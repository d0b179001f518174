#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in front of this terminal.
# Arguments go to the server, e.g. --control-port 9800. Stop it with Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "${LUMADORA_BUILD_DIR:-$root/build}/src/lumadora-server" --foreground "$@"
