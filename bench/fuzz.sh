#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ and prints, per target, the executions, executions per
# second, corpus size and whether it crashed or leaked.
#
#   bench/fuzz.sh [--merge] [SECONDS] [TARGET...] [-- LIBFUZZER_OPTION...]
#
# SECONDS is each target's time (default 600); TARGETs default to all of them (http_request,
# range, path, config, flags, login_unlock). The clang build lives in build-fuzz (or
# $LUMADORA_FUZZ_BUILD_DIR) and is configured and brought up to date first. Each target works
# on a corpus of its own under <build>/fuzz-work/<target>/corpus, seeded from the stored
# fuzz/corpus/<target> and kept between runs, so the source tree stays clean; a crashing or
# leaking input is kept in <build>/fuzz-work/<target>/artifacts, the whole output in .../log.
#
# --merge adds the working corpus's inputs that reach new code to fuzz/corpus/<target>, for a
# person to review and commit (the stored corpus is replayed by the tests, so keep it small).
#
# Options after "--" go to every target as they are; "-fork=1 -ignore_crashes=1" keeps a target
# going past a fault it has already found (the crashes are still kept and reported).
#
# Two invocations with different targets may run at the same time once the build is up to date.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUMADORA_FUZZ_BUILD_DIR:-$root/build-fuzz}"
all_targets=(http_request range path config flags login_unlock)

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds=600
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  targets+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
extra=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all_targets[@]}")
fi
for t in "${targets[@]}"; do
  if [ ! -d "$root/fuzz/corpus/$t" ]; then
    echo "fuzz.sh: unknown target '$t' (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DLUMADORA_FUZZ=ON \
    -DLUMADORA_FLAVOR=cli -DLUMADORA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" "${targets[@]/%/_fuzz}" >/dev/null

# The whole HTTP exchange wants room for a few requests; the other inputs are short texts.
max_len() {
  case "$1" in
    http_request) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

# The value of libFuzzer's final "stat::NAME:" line in LOG, or "?".
stat() {
  local v
  v="$(sed -n "s/^stat::$1: *//p" "$2" | tail -n 1)"
  echo "${v:-?}"
}

summary=()
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Seeds added to the stored corpus since the last run join the working one.
  cp -n "$root/fuzz/corpus/$t"/* "$work/corpus/" 2>/dev/null || true
  before="$(find "$work/artifacts" -type f | wc -l)"
  echo "fuzz.sh: $t for ${seconds}s (log: $work/log)" >&2
  rc=0
  "$build/fuzz/${t}_fuzz" "$work/corpus" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "${extra[@]}" >"$work/log" 2>&1 || rc=$?

  runs="$(stat number_of_executed_units "$work/log")"
  rate="$(stat average_exec_per_sec "$work/log")"
  rss="$(stat peak_rss_mb "$work/log")"
  corpus="$(find "$work/corpus" -type f | wc -l)"
  new_artifacts="$(($(find "$work/artifacts" -type f | wc -l) - before))"
  if [ "$rc" -eq 0 ] && [ "$new_artifacts" -eq 0 ]; then
    result="ok"
  else
    status=1
    if grep -q "ERROR: LeakSanitizer: detected memory leaks" "$work/log"; then
      result="LEAK"
    elif grep -q "ERROR: libFuzzer: timeout" "$work/log"; then
      result="TIMEOUT"
    elif grep -q "ERROR: libFuzzer: out-of-memory" "$work/log"; then
      result="OOM"
    else
      result="CRASH"
    fi
    result="$result (exit $rc; $(grep -m1 -E '^(==[0-9]+==ERROR|.*runtime error|.*invariant broken)' \
      "$work/log" | cut -c1-160); artifacts in $work/artifacts)"
  fi
  line="$(printf '%-13s %6ss  %12s execs  %8s exec/s  %6s inputs  %6s MB  %s' \
    "$t" "$seconds" "$runs" "$rate" "$corpus" "$rss" "$result")"
  echo "$line"
  summary+=("$line")

  if [ "$merge" -eq 1 ]; then
    stored="$root/fuzz/corpus/$t"
    n_before="$(find "$stored" -type f | wc -l)"
    "$build/fuzz/${t}_fuzz" -merge=1 -max_len="$(max_len "$t")" "$stored" "$work/corpus" \
      >"$work/merge.log" 2>&1
    n_after="$(find "$stored" -type f | wc -l)"
    echo "fuzz.sh: $t: $((n_after - n_before)) new inputs in fuzz/corpus/$t to review" >&2
  fi
done

if [ ${#summary[@]} -gt 1 ]; then
  echo "---"
  printf '%s\n' "${summary[@]}"
fi
exit "$status"
