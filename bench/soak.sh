#!/usr/bin/env bash
# A mixed load of good and hostile clients on one server on loopback, for SOAK_SECONDS (60 by
# default), and whether the good clients are served throughout and the server gives back what
# the hostile ones took.
#
# Good clients, all from 127.0.0.1: wrk on ping, list, meta and search (SOAK_WRK_CONNS
# connections each, 25 by default; run in 10 s windows so that every window has its own p99),
# 8 clients fetching random 16 MiB ranges of a 1 GiB file with curl, and a prober timing
# "GET /lm/ping" on a fresh connection every 100 ms. Hostile clients, each bound to a loopback
# address other than 127.0.0.1 so that the per-address cap does not land on the good ones
# (bench/soak_clients.py, which names the counts and their variables): idle connections, slow
# clients sending a header a byte at a time or reading a stream a KiB at a time, and a flood
# of wrong passwords.
#
# Prints errors, p99 and rates of the good clients, how the hostile ones fared, and the
# server's RSS, threads and descriptors before, every 10 s during, and 10 s after the load
# (once every hostile socket is closed), then PASS or FAIL per target. A missed target does
# not make the exit status non-zero; only a failure of the script itself does.
#
#   bash bench/soak.sh [path/to/lumadora-server]
#
# Needs curl, wrk, python3 (with its "crypt" module, or htpasswd, for the password hash) and,
# for the metadata route, ffmpeg. Environment: BENCH_DIR (where the 1 GiB file goes),
# SOAK_SECONDS, SOAK_WRK_CONNS, SOAK_STREAM_RATE (a curl --limit-rate per stream client;
# unlimited by default), and those of bench/soak_clients.py.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
seconds="${SOAK_SECONDS:-60}"
wrk_conns="${SOAK_WRK_CONNS:-25}"
stream_rate="${SOAK_STREAM_RATE:-}"
stream_clients=8
range_size=$((16 * 1024 * 1024))
file_size=$((1024 * 1024 * 1024))
share_id="50a4c0de"
password="soak-$RANDOM$RANDOM"
clients="$root/bench/soak_clients.py"

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/soak.XXXXXX")"
. "$root/bench/lib.sh"
bench_need_tools curl wrk python3

# Well over a thousand sockets at once, and the server inherits the limit too.
ulimit -n "$(ulimit -Hn)"

job_pids=()
soak_cleanup() {
  local pid
  for pid in "${job_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap soak_cleanup EXIT

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# The share: the big file, a few hundred small ones in a few folders, and a short real video.
share="$work/share"
mkdir -p "$share"
echo "making the share in $share ..."
dd if=/dev/urandom of="$share/film.mkv" bs=1M count=1024 status=none
cat "$share/film.mkv" >/dev/null
python3 - "$share" <<'PY'
import os, sys
words = ["beach", "city", "forest", "river", "snow", "harbour"]
folders = ["Holidays", "Family", "Concerts", "Series/Season 1", "Series/Season 2"]
for n, folder in enumerate(folders):
    os.makedirs(os.path.join(sys.argv[1], folder), exist_ok=True)
    for i in range(60):
        ext = ".jpg" if i % 5 == 4 else ".mkv"
        name = "%s %s %02d%s" % (words[(i + n) % len(words)].title(), folder.split("/")[-1], i, ext)
        with open(os.path.join(sys.argv[1], folder, name), "wb") as f:
            f.write(b"\0" * 512)
PY
routes=(ping list search)
if command -v ffmpeg >/dev/null; then
  ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=duration=5:size=320x240:rate=25 \
    -f lavfi -i sine=duration=5 -c:v libx264 -c:a aac -shortest "$share/clip.mp4"
  routes+=(meta)
else
  echo "ffmpeg is not installed: the metadata route is left out"
fi

# The password hash: python's crypt module where it still exists, htpasswd otherwise.
hash="$(python3 -W ignore -c 'import crypt, sys
print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))' \
  "$password" 2>/dev/null || true)"
if [ -z "$hash" ] && command -v htpasswd >/dev/null; then
  hash="$(htpasswd -bnBC 10 "" "$password" | tr -d ':\n' | sed 's/^\$2y\$/$2b$/')"
fi
case "$hash" in
  '$2'*) ;;
  *) echo "cannot make a bcrypt hash: neither python3's crypt module nor htpasswd" >&2; exit 1 ;;
esac

port="$(free_port)"
bench_start_server "{\"mediaPort\": $port, \"passwordHash\": \"$hash\",
 \"folders\": [{\"id\": \"$share_id\", \"name\": \"Soak\", \"path\": \"$share\"}]}"
base="http://127.0.0.1:$port"
bench_wait_answer "$base/lm/ping" 200

token="$(curl -s -X POST -H 'Content-Type: application/json' \
  --data "{\"password\": \"$password\"}" "$base/lm/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')"
auth="Authorization: Bearer $token"

declare -A url=(
  [ping]="$base/lm/ping"
  [list]="$base/lm/list?share=$share_id&path=Holidays"
  [search]="$base/lm/search?share=$share_id&q=beach&recursive=1"
  [meta]="$base/lm/meta?share=$share_id&path=clip.mp4"
)
stream_url="$base/lm/stream?share=$share_id&path=film.mkv"
# Every route answers before the load starts (the metadata is probed once here).
for route in "${routes[@]}"; do bench_wait_answer "${url[$route]}" 200 -H "$auth"; done
bench_wait_answer "$stream_url" 206 -H "$auth" -r 0-1

out="$work/out"
mkdir -p "$out"
sample() {
  local rss threads fds
  if [ -d "/proc/$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    rss="$(rss_kib "$server_pid")"
    threads="$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")"
    fds="$(ls "/proc/$server_pid/fd" | wc -l)"
  else
    rss=gone threads=gone fds=gone
  fi
  printf '%s\t%s\t%s\t%s\n' "$1" "$rss" "$threads" "$fds" >> "$out/samples"
}
windows=()
for ((t = 0; t < seconds; t += 10)); do windows+=($((seconds - t < 10 ? seconds - t : 10))); done

load_start="$(load_average)"
sample "before"
echo "load for $seconds s (load average $load_start) ..."
t_start="$(date +%s)"
deadline=$((t_start + seconds))

python3 "$clients" hostile "$port" "$seconds" "$token" "$share_id" film.mkv "$out/hostile.json" &
hostile_pid=$!
job_pids+=("$hostile_pid")
python3 "$clients" prober "$port" "$seconds" "$out/prober" &
job_pids+=("$!")
load_pids=("$!")
for route in "${routes[@]}"; do
  (
    for i in "${!windows[@]}"; do
      wrk -t1 -c"$wrk_conns" -d"${windows[$i]}s" --timeout 10s --latency -H "$auth" \
        "${url[$route]}" > "$out/wrk.$route.$i" 2>&1 || true
    done
  ) &
  job_pids+=("$!")
  load_pids+=("$!")
done
for c in $(seq "$stream_clients"); do
  (
    RANDOM=$((c * 7919))
    while [ "$(date +%s)" -lt "$deadline" ]; do
      start=$(( ((RANDOM << 15) | RANDOM) % (file_size - range_size) ))
      rc=0
      line="$(curl -s -o /dev/null --max-time 60 ${stream_rate:+--limit-rate "$stream_rate"} \
        -w '%{http_code} %{size_download} %{time_total}' -H "$auth" \
        -r "$start-$((start + range_size - 1))" "$stream_url")" || rc=$?
      echo "$line $rc"
    done > "$out/stream.$c"
  ) &
  job_pids+=("$!")
  load_pids+=("$!")
done
(
  for ((t = 10; t <= seconds; t += 10)); do
    sleep $((t_start + t - $(date +%s) > 0 ? t_start + t - $(date +%s) : 0))
    sample "during +${t}s"
  done
) &
sampler_pid=$!
job_pids+=("$sampler_pid")

wait "${load_pids[@]}" "$sampler_pid"
wait "$hostile_pid"
load_end="$(load_average)"
echo "load ended (every hostile socket closed); 10 s to settle ..."
sleep 10
sample "10 s after"

server_alive=true
kill -0 "$server_pid" 2>/dev/null || server_alive=false
python3 - "$out/params.json" <<PY
import json, sys
json.dump({
  "seconds": $seconds, "windows": [$(IFS=,; echo "${windows[*]}")],
  "routes": [$(printf '"%s",' "${routes[@]}" | sed 's/,$//')],
  "wrk_conns": $wrk_conns, "stream_clients": $stream_clients, "range_size": $range_size,
  "load_start": "$load_start", "load_end": "$load_end", "rss_slack_mib": 4,
  "server_alive": $([ "$server_alive" = true ] && echo True || echo False),
  "server_log": "$work/server.log",
}, open(sys.argv[1], "w"))
PY
python3 "$clients" report "$out"
