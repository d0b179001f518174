# What the benchmark scripts share: a work directory removed on exit, free loopback ports, the
# built server and nginx started on loopback with nothing of the system's configuration, and
# waiting until each answers, and the HLS scripts' first-playlist timer and remux finder.
# Sourced, never run.
#
# The caller sets `binary` (the server to run) and `work` (a new directory), then calls
# bench_start_server and bench_start_nginx.

server_pid=""
nginx_pid=""

bench_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# Times, medians and JSON fields for the scripts that time things.
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6f", m }'
}
# The value of the string field $2 of the compact JSON object $1.
json_field() { sed -n "s/.*\"$2\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$1"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# bench_need_tools TOOL...: stops with a clear message when one is missing.
bench_need_tools() {
  local tool
  if [ ! -x "$binary" ]; then
    echo "no server binary at $binary (build it first, or pass its path)" >&2
    exit 1
  fi
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
}

# bench_start_server CONFIG_JSON: the server in front of a fresh configuration and cache under
# $work, media API on loopback only, its log in $work/server.log. Its login item lives under
# $work too: a server started with the setting off removes the user's own.
bench_start_server() {
  mkdir -p "$work/config" "$work/cache"
  printf '%s' "$1" > "$work/config/config.json"
  LUMADORA_CONFIG_DIR="$work/config" LUMADORA_CACHE_DIR="$work/cache" \
    XDG_CONFIG_HOME="$work/xdg" LUMADORA_MEDIA_HOST=127.0.0.1 \
    "$binary" --foreground --control-port "$(free_port)" 2>"$work/server.log" &
  server_pid=$!
}

# bench_start_nginx PORT HTTP_LINES: one nginx worker on 127.0.0.1:PORT with its own prefix,
# temporary paths and logs under $work/nginx; HTTP_LINES go into its "http" block (the
# "server" block included).
bench_start_nginx() {
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
$2
}
CONF
  nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}

# bench_wait_answer URL WANT_STATUS [CURL_ARGS...]: polls for up to 10 s until URL answers
# with WANT_STATUS; stops with both servers' logs otherwise.
bench_wait_answer() {
  local url="$1" want="$2"
  shift 2
  for _ in $(seq 100); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$@" "$url" || true)" = "$want" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "$url did not answer; logs:" >&2
  cat "$work/server.log" "$work/nginx/logs/error.log" >&2 || true
  exit 1
}

# bench_first_playlist_script: writes $work/first_playlist.py ARGS_FILE SESSION_DIR OUT_DIR, which
# runs the ffmpeg command line kept NUL-separated in ARGS_FILE with SESSION_DIR replaced by
# OUT_DIR and prints the seconds until OUT_DIR/index.m3u8 exists; then ends ffmpeg, as a
# released session does.
bench_first_playlist_script() {
  cat >"$work/first_playlist.py" <<'PY'
import os, signal, subprocess, sys, time
args_file, session_dir, out_dir = sys.argv[1:4]
with open(args_file, "rb") as f:
    args = [a.decode().replace(session_dir, out_dir) for a in f.read().split(b"\0") if a]
os.makedirs(out_dir)
index = os.path.join(out_dir, "index.m3u8")
t0 = time.monotonic()
p = subprocess.Popen(args, stdin=subprocess.DEVNULL)
while not os.path.exists(index):
    if p.poll() is not None:
        sys.exit("bare ffmpeg ended (%s) before its first playlist" % p.returncode)
    time.sleep(0.001)
elapsed = time.monotonic() - t0
p.send_signal(signal.SIGKILL)
p.wait()
print("%.6f" % elapsed)
PY
}

# The remux ffmpeg the server runs now, or nothing.
remux_pid() {
  local pid
  for pid in $(pgrep -P "$server_pid" -x ffmpeg || true); do
    if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx hls; then
      echo "$pid"
      return
    fi
  done
}
