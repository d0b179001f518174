#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a plain build (followed by the
# format and static checks of scripts/lint.sh), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and once under ThreadSanitizer (skip the two sanitizer passes with
# LUMADORA_NO_SANITIZE=1, only the last with LUMADORA_NO_TSAN=1).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="$(nproc)"

LUMADORA_BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
# Formatting, naming and the bugprone checks, over the plain build's compile commands.
bash "$root/scripts/lint.sh" "$root/build"

if [ "${LUMADORA_NO_SANITIZE:-0}" != "1" ]; then
  LUMADORA_BUILD_DIR="$root/build-sanitize" bash "$root/scripts/build.sh" \
    -DLUMADORA_SANITIZE=ON -DLUMADORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  # Leak checks stay off: the server keeps its long-lived objects and threads until exit on
  # purpose, and the leak checker cannot run under every container's ptrace rules.
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"

  if [ "${LUMADORA_NO_TSAN:-0}" != "1" ]; then
    LUMADORA_BUILD_DIR="$root/build-tsan" bash "$root/scripts/build.sh" \
      -DLUMADORA_TSAN=ON -DLUMADORA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
    # The avahi tests drive outside daemons through their client libraries, which are not
    # built for the race detector; the plain and address passes run them.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -E '^AvahiTest\.'
  fi
fi
echo "all tests passed"
