#!/usr/bin/env bash
# Direct-stream throughput of the built server ("GET /lm/stream") against nginx serving the same
# 1 GiB file with sendfile, both on loopback: one client downloading the whole file, then 8
# clients at once each fetching random 64 MiB ranges. Prints MB/s for both servers, their ratio,
# and the server's resident memory before and after. Prints figures only; asserts nothing.
#
#   bash bench/stream_bench.sh [path/to/lumadora-server]
#
# Environment: BENCH_DIR (where the 1 GiB file goes; default: a new directory under $TMPDIR or
# /tmp), BENCH_RANGES (range requests per concurrent client, default 4), BENCH_ROUNDS (whole-
# file downloads per server, taken in turns with the other server, best one counted, default 3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
ranges_per_client="${BENCH_RANGES:-4}"
rounds="${BENCH_ROUNDS:-3}"
clients=8
range_size=$((64 * 1024 * 1024))
file_size=$((1024 * 1024 * 1024))
share_id="5eed0b1e"

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/stream-bench.XXXXXX")"
. "$root/bench/lib.sh"
bench_need_tools curl nginx python3

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1e6 }'; }

media_port="$(free_port)"
nginx_port="$(free_port)"

mkdir -p "$work/share"
# nginx's worker drops to an unprivileged user when started as root; it must reach the file.
chmod 755 "$work" "$work/share"
echo "making a 1 GiB file in $work/share ..."
# Real blocks, not a sparse file, so both servers read the same pages; then read once so both
# start from a warm page cache.
dd if=/dev/urandom of="$work/share/film.mkv" bs=1M count=1024 status=none
chmod 644 "$work/share/film.mkv"
cat "$work/share/film.mkv" >/dev/null

bench_start_server "{\"mediaPort\": $media_port,
 \"folders\": [{\"id\": \"$share_id\", \"name\": \"Bench\", \"path\": \"$work/share\"}]}"
bench_start_nginx "$nginx_port" "  tcp_nopush on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/share;
  }"

server_url="http://127.0.0.1:$media_port/lm/stream?share=$share_id&path=film.mkv"
nginx_url="http://127.0.0.1:$nginx_port/film.mkv"

# Both answer a two-byte range before anything is measured.
bench_wait_answer "$server_url" 206 -r 0-1
bench_wait_answer "$nginx_url" 206 -r 0-1

# The same bytes from both, checked once on a range that is not aligned to anything.
if cmp -s <(curl -s -r 123456789-133456788 "$server_url") \
          <(curl -s -r 123456789-133456788 "$nginx_url"); then
  content_check="same bytes"
else
  content_check="BYTES DIFFER"
fi

rss_before="$(rss_kib "$server_pid")"

# One client, whole file: one download, bytes over curl's own transfer time, in MB/s.
whole_file() {
  local url="$1" out bytes secs
  out="$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "$url")"
  bytes="${out% *}"
  secs="${out#* }"
  if [ "$bytes" != "$file_size" ]; then
    echo "short download from $url: $bytes bytes" >&2
  fi
  mbps "$bytes" "$secs"
}
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

# The random ranges, drawn once from a fixed seed so that both servers get the same ones.
RANDOM=20261216
range_list=()
for _ in $(seq $((clients * ranges_per_client))); do
  start=$(( (RANDOM % 960) * 1024 * 1024 + RANDOM ))
  range_list+=("$start-$((start + range_size - 1))")
done

# 8 clients at once, each fetching its ranges one after another; total bytes over wall time.
concurrent() {
  local url="$1" tag="$2" c i t0 t1 total pids=()
  t0="$(now)"
  for c in $(seq 0 $((clients - 1))); do
    (
      for i in $(seq 0 $((ranges_per_client - 1))); do
        curl -s -o /dev/null -w '%{size_download}\n' \
          -r "${range_list[$((c * ranges_per_client + i))]}" "$url"
      done > "$work/$tag.$c"
    ) &
    pids+=("$!")
  done
  wait "${pids[@]}"
  t1="$(now)"
  total="$(cat "$work/$tag".* | awk '{ s += $1 } END { printf "%.0f", s }')"
  if [ "$total" != "$((clients * ranges_per_client * range_size))" ]; then
    echo "short range downloads from $url: $total bytes" >&2
  fi
  mbps "$total" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}

# The two servers take turns, so that a change in the machine's load weighs on both alike; the
# best round of each counts.
server_whole=0
nginx_whole=0
for _ in $(seq "$rounds"); do
  server_whole="$(max "$server_whole" "$(whole_file "$server_url")")"
  nginx_whole="$(max "$nginx_whole" "$(whole_file "$nginx_url")")"
done
server_ranges="$(concurrent "$server_url" ranges-server)"
nginx_ranges="$(concurrent "$nginx_url" ranges-nginx)"
rss_after="$(rss_kib "$server_pid")"
stream_lines="$(grep -c 'operation=stream' "$work/server.log" || true)"

echo "content check: $content_check"
echo "1 client, whole 1 GiB file (best of $rounds):"
echo "  lumadora-server: $server_whole MB/s"
echo "  nginx:           $nginx_whole MB/s"
echo "  ratio:           $(ratio "$server_whole" "$nginx_whole") (target at least 0.90)"
echo "$clients clients, $ranges_per_client random 64 MiB ranges each:"
echo "  lumadora-server: $server_ranges MB/s"
echo "  nginx:           $nginx_ranges MB/s"
echo "  ratio:           $(ratio "$server_ranges" "$nginx_ranges") (target at least 0.90)"
echo "server resident memory: before ${rss_before} KiB, after ${rss_after} KiB"
echo "stream request lines in the server's log: $stream_lines"
