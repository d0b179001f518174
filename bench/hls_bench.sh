#!/usr/bin/env bash
# The start of an HLS stream ("GET /lm/hls/start") on the built server, on loopback. Prints
# figures only; asserts nothing beyond the answers being streams at all.
#
# start: the time from the request to its answer for a copy remux of a 1080p H.264 MKV with
#   AAC audio (its metadata already cached, as after a client browsed the folder), from the
#   beginning and from 60 s aligned to the keyframe (once at the same position every round, the
#   keyframe lookup then remembered, and once at a new position every round), against bare ffmpeg run with the very
#   arguments the server gave its own ffmpeg (read from /proc while a session runs; rebuilt
#   the way the server builds them if that fails) and timed until it has written its first
#   playlist. Alternating rounds, who goes first changing every round; every session is given
#   back before the next round, so that nothing is reused. Prints every round, the medians,
#   the ratio server/bare and the target (within 1.1x + 50 ms).
# reuse: the answer time of a start identical to one whose session runs, over one keep-alive
#   connection: the median of many, target under 2 ms.
#
#   bash bench/hls_bench.sh [path/to/lumadora-server]
#
# Environment: BENCH_ROUNDS (timed starts per side and position, default 7), BENCH_REUSE
# (reused starts timed per position, default 200), BENCH_SOURCE_SEC (the video's length, default
# 180), BENCH_DIR (where the work directory goes; default $TMPDIR or /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
rounds="${BENCH_ROUNDS:-7}"
reuse_count="${BENCH_REUSE:-200}"
source_sec="${BENCH_SOURCE_SEC:-180}"
share_id="4d5e0001"
seek_sec=60

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/hls-bench.XXXXXX")"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$root/bench/lib.sh"
bench_need_tools curl ffmpeg ffprobe python3 pgrep

json_number() { sed -n "s/.*\"$2\":\\([0-9.]*\\).*/\\1/p" <<<"$1"; }

media_port="$(free_port)"
mkdir -p "$work/share" "$work/bare"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

t0="$(now)"
# Cheap to make: a keyframe every 2 s, so that 60 s in is a keyframe and every segment starts
# on one.
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$source_sec" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$source_sec" \
  -c:v libx264 -preset ultrafast -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -y "$work/share/film.mkv"
echo "making the video (1920x1080, $source_sec s, 25 frames/s, AAC): $(since "$t0") s," \
  "$(($(stat -c %s "$work/share/film.mkv") / 1048576)) MiB"
# Read from the page cache by both sides.
cat "$work/share/film.mkv" >/dev/null

bench_start_server "{\"mediaPort\": $media_port,
 \"folders\": [{\"id\": \"$share_id\", \"name\": \"Bench\", \"path\": \"$work/share\"}]}"
base="http://127.0.0.1:$media_port"
bench_wait_answer "$base/lm/ping" 200
start_url="$base/lm/hls/start?share=$share_id&path=film.mkv"

bench_first_playlist_script

# server_start QUERY: the answer to a start, with its time in seconds appended after a tab.
server_start() {
  local out status
  out="$(curl -s -w '\n%{http_code} %{time_total}' "$start_url$1")"
  status="$(tail -n 1 <<<"$out")"
  if [ "${status% *}" != 200 ]; then
    echo "start$1 answered: $out; server log:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi
  printf '%s\t%s' "$(head -n 1 <<<"$out")" "${status#* }"
}
release() {
  curl -s -o /dev/null -X DELETE "$base/lm/hls/$(json_field "$1" id)?lease=$(json_field "$1" lease)"
}

# The server's own figures for its last start, from its request log line: the whole request,
# and the keyframe lookups (ffprobe runs) inside it, in milliseconds.
last_start_line() { grep 'operation=hls-start status=200' "$work/server.log" | tail -n 1; }
logged_start_ms() { last_start_line | sed -n 's/.* duration_ms=\([0-9.]*\).*/\1/p'; }
logged_lookup_ms() {
  { last_start_line | grep -o 'ffprobe-keyframe=pid:[0-9]*/[a-z]*/[0-9.]*ms' || true; } |
    sed 's/.*\/\([0-9.]*\)ms/\1/' | awk '{ s += $1 } END { printf "%.1f", s }'
}

# ---------------------------------------------------------------------------------------------
# run_start KEY LABEL QUERY [VARY]: with VARY "1" every timed server start asks for a position
# never asked for before (QUERY's start moved on by 4 s a round), so that the server has no
# keyframe lookup to remember; the bare side runs the first start's arguments.
run_start() {
  local key="$1" label="$2" query="$3" vary="${4:-0}"
  echo "== start: copy remux of the 1080p MKV, $label =="
  # Untimed: caches the metadata, shows the command line, and is given back.
  local reply session_dir pid args_file="$work/args-$key" how="read from the server's process"
  reply="$(server_start "$query" | cut -f1)"
  session_dir="$work/cache/hls/$(json_field "$reply" id)"
  pid=""
  for _ in $(seq 200); do
    pid="$(remux_pid)"
    if [ -n "$pid" ]; then break; fi
    sleep 0.01
  done
  if [ -n "$pid" ] && cp "/proc/$pid/cmdline" "$args_file" 2>/dev/null && [ -s "$args_file" ]; then
    :
  else
    # As the server builds them for copied H.264 and AAC from a plain (not transport) file.
    how="rebuilt (the server's ffmpeg had ended before it could be read)"
    local ss=()
    local time_base
    time_base="$(json_number "$reply" timeBase)"
    if awk -v t="$time_base" 'BEGIN { exit !(t > 0) }'; then
      ss=(-ss "$(printf '%.3f' "$time_base")")
    fi
    printf '%s\0' "$(command -v ffmpeg)" -v error -y "${ss[@]}" -i "$work/share/film.mkv" \
      -map 0:v:0 -map 0:a:0 -c:v copy -c:a copy -bsf:a aac_adtstoasc -sn -dn -f hls \
      -hls_time 2 -hls_list_size 0 -hls_playlist_type event -hls_segment_type fmp4 \
      -hls_fmp4_init_filename init.mp4 -hls_segment_filename "$session_dir/seg%05d.m4s" \
      "$session_dir/index.m3u8" >"$args_file"
  fi
  release "$reply"
  echo "answer: $reply"
  echo "ffmpeg arguments ($how): $(tr '\0' ' ' <"$args_file" | sed "s#$session_dir#DIR#g")"

  local server_times=() bare_times=() logged_times=() lookup_times=() round s b out
  server_round() {
    local q="$query"
    if [ "$vary" = 1 ]; then
      q="&start=$((seek_sec + 4 * round)).5&align=keyframe"
    fi
    out="$(server_start "$q")"
    s="$(cut -f2 <<<"$out")"
    release "$(cut -f1 <<<"$out")"
    logged_times+=("$(logged_start_ms)")
    lookup_times+=("$(logged_lookup_ms)")
  }
  bare_round() {
    b="$(python3 "$work/first_playlist.py" "$args_file" "$session_dir" "$work/bare/$key-$round")"
    rm -rf "$work/bare/$key-$round"
  }
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      server_round
      bare_round
    else
      bare_round
      server_round
    fi
    server_times+=("$s")
    bare_times+=("$b")
    echo "round $round: lumadora-server $(ms "$s") ms (its log: ${logged_times[-1]} ms, of" \
      "which keyframe lookup ${lookup_times[-1]} ms), bare ffmpeg $(ms "$b") ms"
  done
  local server_median bare_median
  server_median="$(median "${server_times[@]}")"
  bare_median="$(median "${bare_times[@]}")"
  echo "median of $rounds: lumadora-server $(ms "$server_median") ms" \
    "(its log: $(median "${logged_times[@]}" | xargs printf '%.1f') ms, of which keyframe lookup" \
    "$(median "${lookup_times[@]}" | xargs printf '%.1f') ms), bare ffmpeg $(ms "$bare_median") ms"
  echo "ratio server/bare: $(ratio "$server_median" "$bare_median")," \
    "overhead $(ms "$(awk -v a="$server_median" -v b="$bare_median" 'BEGIN { print a - b }')") ms;" \
    "target: within 1.1x + 50 ms, here $(ms "$(awk -v b="$bare_median" 'BEGIN { print b * 1.1 + 0.05 }')") ms:" \
    "$(awk -v a="$server_median" -v b="$bare_median" 'BEGIN { print (a <= b * 1.1 + 0.05) ? "met" : "NOT met" }')"
}

# ---------------------------------------------------------------------------------------------
# run_reuse KEY LABEL QUERY
run_reuse() {
  local key="$1" label="$2" query="$3"
  echo "== reuse: $reuse_count starts identical to a running session, $label, one keep-alive connection =="
  local reply id
  reply="$(server_start "$query" | cut -f1)"
  id="$(json_field "$reply" id)"
  local again
  again="$(server_start "$query" | cut -f1)"
  if [ "$(json_field "$again" id)" != "$id" ]; then
    echo "an identical start did not reuse the session: $reply / $again" >&2
    exit 1
  fi
  for _ in $(seq "$reuse_count"); do
    printf 'url = "%s"\noutput = "/dev/null"\n' "$start_url$query"
  done >"$work/reuse.curl"
  curl -s -K "$work/reuse.curl" -w '%{http_code} %{time_total}\n' >"$work/reuse-$key.txt"
  local running="no"
  if [ -n "$(remux_pid)" ]; then running="yes"; fi
  local times=()
  mapfile -t times < <(awk '$1 == 200 { print $2 }' "$work/reuse-$key.txt")
  local med
  med="$(median "${times[@]}")"
  echo "answered 200: ${#times[@]} of $reuse_count; the session's ffmpeg still running after them: $running"
  echo "median $(ms "$med") ms, fastest $(ms "$(printf '%s\n' "${times[@]}" | sort -g | head -n 1)") ms," \
    "slowest $(ms "$(printf '%s\n' "${times[@]}" | sort -g | tail -n 1)") ms;" \
    "target under 2 ms: $(awk -v m="$med" 'BEGIN { print (m < 0.002) ? "met" : "NOT met" }')"
  release "$reply"
}

aligned="from ${seek_sec} s aligned to the keyframe"
run_start start "from the beginning" ""
run_start seek "$aligned (the same position every round)" "&start=$seek_sec&align=keyframe"
run_start cold "aligned to the keyframe, a new position every round" \
  "&start=$seek_sec&align=keyframe" 1
run_reuse start "from the beginning" ""
run_reuse seek "$aligned" "&start=$seek_sec&align=keyframe"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
