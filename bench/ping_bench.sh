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
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
rate() { awk '/^Requests\/sec:/ {print $2}'; }

media_port="$(free_port)"
control_port="$(free_port)"
nginx_port="$(free_port)"

mkdir -p "$work/config" "$work/cache" "$work/nginx/logs"
printf '{"mediaPort": %s}' "$media_port" > "$work/config/config.json"
LUMADORA_CONFIG_DIR="$work/config" LUMADORA_CACHE_DIR="$work/cache" \
  LUMADORA_MEDIA_HOST=127.0.0.1 \
  "$binary" --foreground --control-port "$control_port" 2>"$work/server.log" &
server_pid=$!

ping_body='{"app":"lumadora","auth":false,"capabilities":["mediaSearch","sharePIN"],"id":"0123456789abcdef0123456789abcdef","name":"bench","version":"1.0.13","wol":[]}'
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '$ping_body\n';
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

for url in "http://127.0.0.1:$media_port/lm/ping" "http://127.0.0.1:$nginx_port/"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "$url" && break
    sleep 0.1
  done
done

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
awk -v a="$server_rate" -v b="$nginx_rate" 'BEGIN { printf "ratio: %.2f (target at least 0.50)\n", a / b }'
echo "server resident memory: idle ${idle_rss} KiB, after the run ${after_rss} KiB"
echo "media request lines mirrored to the log: $logged"
