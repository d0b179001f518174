#!/usr/bin/env bash
# Requests per second of "GET /lm/ping" on the built server against nginx answering a small JSON
# body, both on loopback, both driven by wrk (1 thread, 32 keep-alive connections, 10 s each).
# Prints both rates, their ratio, and the server's resident memory idle and after the run.
# The two are measured in alternating rounds (BENCH_ROUNDS, 2 by default), so that a change in
# the machine's load during the run weighs on both alike; every round is printed, and the
# ratio is that of the mean rates.
#
#   bash bench/ping_bench.sh [path/to/lumadora-server]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
duration="${BENCH_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-2}"
work="$(mktemp -d)"
. "$root/bench/lib.sh"
bench_need_tools curl nginx wrk python3

rate() { awk '/^Requests\/sec:/ {print $2}'; }

media_port="$(free_port)"
nginx_port="$(free_port)"
bench_start_server "{\"mediaPort\": $media_port}"

ping_body='{"app":"lumadora","auth":false,"capabilities":["mediaSearch","sharePIN"],"id":"0123456789abcdef0123456789abcdef","name":"bench","version":"1.0.13","wol":[]}'
bench_start_nginx "$nginx_port" "  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '$ping_body\n';
    }
  }"

bench_wait_answer "http://127.0.0.1:$media_port/lm/ping" 200
bench_wait_answer "http://127.0.0.1:$nginx_port/" 200

idle_rss="$(rss_kib "$server_pid")"
server_rates=()
nginx_rates=()
for round in $(seq "$rounds"); do
  server_rates+=("$(wrk -t1 -c32 -d"$duration" "http://127.0.0.1:$media_port/lm/ping" | rate)")
  nginx_rates+=("$(wrk -t1 -c32 -d"$duration" "http://127.0.0.1:$nginx_port/" | rate)")
  echo "round $round: lumadora-server ${server_rates[-1]} requests/s, nginx ${nginx_rates[-1]} requests/s"
done
after_rss="$(rss_kib "$server_pid")"
logged="$(grep -c 'operation=ping' "$work/server.log" || true)"
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.2f", s / NR }'; }
server_rate="$(mean "${server_rates[@]}")"
nginx_rate="$(mean "${nginx_rates[@]}")"

echo "lumadora-server GET /lm/ping: $server_rate requests/s (mean of $rounds rounds)"
echo "nginx return 200:             $nginx_rate requests/s (mean of $rounds rounds)"
echo "ratio: $(ratio "$server_rate" "$nginx_rate") (target at least 0.50)"
echo "server resident memory: idle ${idle_rss} KiB, after the run ${after_rss} KiB"
echo "media request lines mirrored to the log: $logged"
