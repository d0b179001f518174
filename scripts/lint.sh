#!/usr/bin/env bash
# Fails on any source file that the project's clang-format would change and on any finding
# of clang-tidy's checks in .clang-tidy (naming, bugprone, braces). Needs the compile
# commands of a configured build: the build directory is the first argument ("build" by
# default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
cd "$root"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format would change the files above (run clang-format -i on them)" >&2
  exit 1
fi

# clang does not know every warning option g++ is given.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" \
    -extra-arg=-Wno-unknown-warning-option "$root/(src|tests|bench|fuzz)/" >"$log" 2>&1; then
  grep -E '(warning|error):' "$log" | sort -u >&2 || cat "$log" >&2
  echo "lint: clang-tidy found the problems above" >&2
  exit 1
fi
echo "lint: clean"
