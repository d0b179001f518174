#!/usr/bin/env bash
# Metadata of new files ("GET /lm/meta") on the built server, on loopback. Prints figures only;
# asserts nothing beyond the answers being 200.
#
# probe: 200 short videos never probed before (1 s, 320x240, H.264 and AAC in MP4, each remuxed
#   with a title of its own so that no two have the same bytes), the server's cache empty,
#   asked for by 8 clients at once over keep-alive connections. Against the floor of the same
#   work in the same run: bench/worker_floor (built with the benchmarks) loads FFmpeg's
#   libraries in its own process and makes the media worker's probing call for the same 200
#   files one after the other (and, for reference, in as many processes at once as there are
#   clients, each over its share). Prints both, their ratios, the probe times the server
#   logged, and with BENCH_BEFORE the same run on that server binary (a fresh cache again).
# memory: the resident memory of the server's media workers (its children started with
#   --media-worker), idle after the timed run and after each further pass over 200 new names
#   of those files (copies in a folder of their own: nothing cached for them), up to 1,000
#   probes in all.
#
#   bash bench/meta_bench.sh [path/to/lumadora-server]
#
# Environment: BENCH_BEFORE (another server binary to time the same way, e.g. the build before
# a change), BENCH_FLOOR (the floor program, default build/bench/worker_floor), BENCH_FILES
# (videos per pass, default 200), BENCH_CLIENTS (parallel clients, default 8), BENCH_PASSES
# (passes in all, the timed one included, default 5), BENCH_DIR (where the work directory goes;
# default $TMPDIR or /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
after_binary="$binary"
before_binary="${BENCH_BEFORE:-}"
floor="${BENCH_FLOOR:-$root/build/bench/worker_floor}"
files="${BENCH_FILES:-200}"
clients="${BENCH_CLIENTS:-8}"
passes="${BENCH_PASSES:-5}"
share_id="3e7a0001"

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/meta-bench.XXXXXX")"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$root/bench/lib.sh"
bench_need_tools curl ffmpeg python3 pgrep
if [ -n "$before_binary" ] && [ ! -x "$before_binary" ]; then
  echo "no server binary at $before_binary (BENCH_BEFORE)" >&2
  exit 1
fi
if [ ! -x "$floor" ]; then
  echo "no floor program at $floor (build the benchmarks, or set BENCH_FLOOR)" >&2
  exit 1
fi


mkdir -p "$work/share"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# ---------------------------------------------------------------------------------------------
t0="$(now)"
ffmpeg -v error -nostdin -f lavfi -i testsrc=size=320x240:rate=25:duration=1 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest -y "$work/source.mp4"
# Copies with a title of their own each: the same streams, different bytes.
seq -f '%03g' 0 $((files - 1)) | xargs -P "$(nproc)" -I{} ffmpeg -v error -nostdin \
  -i "$work/source.mp4" -map 0 -c copy -metadata title=clip-{} -y "$work/share/m{}.mp4"
made="$(find "$work/share" -name 'm*.mp4' | wc -l)"
echo "making $made videos (1 s, 320x240, H.264/AAC, $(stat -c %s "$work/share/m000.mp4") bytes" \
  "each): $(since "$t0") s"
if [ "$made" != "$files" ]; then
  echo "made $made videos of $files" >&2
  exit 1
fi
# Read from the page cache by every side.
cat "$work/share/"*.mp4 >/dev/null
(cd "$work/share" && ls m*.mp4) >"$work/paths-1.txt"

# Asks for the metadata of every path listed in PATHS_FILE, CLIENTS at a time, each client
# on one keep-alive connection; prints the seconds from the first request to the last answer
# and how many answered 200. Anything else is listed on standard error.
cat >"$work/meta_clients.py" <<'PY'
import http.client, queue, sys, threading, time, urllib.parse
port, share, paths_file, clients = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(paths_file) as f:
    paths = [line.strip() for line in f if line.strip()]
todo = queue.Queue()
for p in paths:
    todo.put(p)
statuses, lock = {}, threading.Lock()
def client():
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    while True:
        try:
            p = todo.get_nowait()
        except queue.Empty:
            break
        q = urllib.parse.urlencode({"share": share, "path": p})
        conn.request("GET", "/lm/meta?" + q)
        r = conn.getresponse()
        r.read()
        with lock:
            statuses[p] = r.status
    conn.close()
threads = [threading.Thread(target=client) for _ in range(clients)]
t0 = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
ok = sum(1 for s in statuses.values() if s == 200)
for p, s in sorted(statuses.items()):
    if s != 200:
        print("%s answered %d" % (p, s), file=sys.stderr)
print("%.6f %d" % (elapsed, ok))
PY

media_port=""
start_server() {
  rm -rf "$work/cache"
  media_port="$(free_port)"
  bench_start_server "{\"mediaPort\": $media_port,
 \"folders\": [{\"id\": \"$share_id\", \"name\": \"Bench\", \"path\": \"$work/share\"}]}"
  bench_wait_answer "http://127.0.0.1:$media_port/lm/ping" 200
}
stop_server() {
  if kill "$server_pid" 2>/dev/null; then
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}

# The server's media workers: its children whose command line holds --media-worker.
worker_pids() {
  local pid
  for pid in $(pgrep -P "$server_pid" || true); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- --media-worker; then
      echo "$pid"
    fi
  done
}
# Proportional set size in KiB: the pages shared with other processes (the libraries' code,
# mapped by every worker) counted once in all.
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# "N workers, T KiB resident in all (pid:KiB ...), P KiB proportional" for the workers alive now.
worker_memory() {
  local pid kib pss total=0 total_pss=0 each=() n=0
  for pid in $(worker_pids); do
    kib="$(rss_kib "$pid" 2>/dev/null || true)"
    pss="$(pss_kib "$pid" 2>/dev/null || true)"
    if [ -z "$kib" ] || [ -z "$pss" ]; then continue; fi
    total=$((total + kib))
    total_pss=$((total_pss + pss))
    n=$((n + 1))
    each+=("$pid:$kib")
  done
  echo "$n workers, $total KiB resident in all (${each[*]:-none}), $total_pss KiB proportional"
}

# pass N: asks for the metadata of pass N's paths; prints "SECONDS OK".
pass() {
  python3 "$work/meta_clients.py" "$media_port" "$share_id" "$work/paths-$1.txt" "$clients"
}
# The probe times the server logged after line FROM of its log, in milliseconds: "count
# median mean" and how many ran as workers and as ffprobe (told apart by the pids).
logged_probes() {
  tail -n +"$(($1 + 1))" "$work/server.log" | grep 'media process finished' |
    grep 'operation=ffprobe-metadata' | sed -n 's/.*duration_ms=\([0-9.]*\).*/\1/p' >"$work/logged.txt"
  local times=()
  mapfile -t times <"$work/logged.txt"
  if [ "${#times[@]}" = 0 ]; then
    echo "none logged"
    return
  fi
  echo "${#times[@]} logged, median $(printf "%.1f" "$(median "${times[@]}")") ms," \
    "mean $(awk '{ s += $1 } END { printf "%.1f", s / NR }' "$work/logged.txt") ms"
}
log_lines() { wc -l <"$work/server.log"; }

# timed_run LABEL: a fresh server on an empty cache, pass 1 timed; prints its figures and
# leaves the seconds in $run_sec.
run_sec=""
timed_run() {
  start_server
  local from out
  from="$(log_lines)"
  out="$(pass 1)"
  run_sec="${out% *}"
  echo "$1: $files GET /lm/meta in $(printf '%.3f' "$run_sec") s with $clients clients" \
    "($(awk -v s="$run_sec" -v n="$files" 'BEGIN { printf "%.2f", s * 1000 / n }') ms a file)," \
    "${out#* } answered 200"
  echo "  probes in the server's log: $(logged_probes "$from"); the server's work slots (at" \
    "most this many probes at once): $(grep -o 'queue_capacity=[0-9]*' "$work/server.log" |
      tail -n 1 | cut -d= -f2)"
}

# ---------------------------------------------------------------------------------------------
echo "== probe: $files new files, $clients parallel clients, empty cache =="
mapfile -t floor_args < <(sed "s#^#$work/share/#" "$work/paths-1.txt")
"$floor" "${floor_args[@]}" >"$work/floor-1.txt"
floor_sec="$(sed -n 's/^elapsed_sec=//p' "$work/floor-1.txt")"
echo "floor (bench/worker_floor, in-process, one after the other):"
grep -v '^elapsed_sec=' "$work/floor-1.txt" | sed 's/^/  /'
# For reference, the floor with as many processes at once as there are clients, each over its
# share of the files: the slowest one's probing time (its libraries' loading left out).
split -n "r/$clients" -d "$work/paths-1.txt" "$work/share-of-"
for part in "$work/share-of-"*; do
  mapfile -t part_args < <(sed "s#^#$work/share/#" "$part")
  "$floor" "${part_args[@]}" >"$part.out" &
done
wait
floor_parallel_sec="$(cat "$work/share-of-"*.out | sed -n 's/^elapsed_sec=//p' | sort -g | tail -n 1)"
echo "floor in $clients processes at once ($(wc -l <"$work/share-of-00") files each or so): slowest" \
  "$(printf '%.3f' "$floor_parallel_sec") s"

binary="$after_binary"
timed_run "lumadora-server ($binary)"
after_sec="$run_sec"
echo "ratio server/floor: $(ratio "$after_sec" "$floor_sec");" \
  "ratio server/floor in $clients processes: $(ratio "$after_sec" "$floor_parallel_sec")"
echo "media workers idle after the run: $(worker_memory)"
echo "server resident memory: $(rss_kib "$server_pid") KiB (proportional $(pss_kib "$server_pid") KiB)"

# ---------------------------------------------------------------------------------------------
echo "== memory: further passes, each over $files new names (copies), the same server =="
total=$files
for n in $(seq 2 "$passes"); do
  mkdir -p "$work/share/p$n"
  cp "$work/share/"m*.mp4 "$work/share/p$n/"
  sed "s#^#p$n/#" "$work/paths-1.txt" >"$work/paths-$n.txt"
  cat "$work/share/p$n/"*.mp4 >/dev/null
  from="$(log_lines)"
  out="$(pass "$n")"
  total=$((total + files))
  echo "pass $n: $(printf '%.3f' "${out% *}") s, ${out#* } answered 200; $total probes so far;" \
    "workers $(worker_memory); server $(rss_kib "$server_pid") KiB"
  echo "  probes in the server's log: $(logged_probes "$from")"
done
echo "media workers idle after $total probes: $(worker_memory)"
stop_server

# ---------------------------------------------------------------------------------------------
if [ -n "$before_binary" ]; then
  mv "$work/server.log" "$work/server-after.log"
  binary="$before_binary"
  timed_run "before: lumadora-server ($binary)"
  before_sec="$run_sec"
  echo "ratio before/floor: $(ratio "$before_sec" "$floor_sec");" \
    "ratio before/floor in $clients processes: $(ratio "$before_sec" "$floor_parallel_sec");" \
    "ratio after/before: $(ratio "$after_sec" "$before_sec")"
  echo "media workers of the before server: $(worker_memory);" \
    "server resident memory: $(rss_kib "$server_pid") KiB"
  stop_server
fi

# The floor once more, after everything: how much the machine moved during the run.
"$floor" "${floor_args[@]}" >"$work/floor-2.txt"
echo "floor again at the end: $(sed -n 's/^elapsed_sec=//p' "$work/floor-2.txt" | xargs printf '%.3f') s"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
