#!/usr/bin/env bash
# The keyframe lookup in long files, on the built server, on loopback. Prints figures only;
# asserts nothing beyond the answers being streams at all.
#
# A 2-hour MKV and a 2-hour MP4 (320x240 H.264 at 25 frames/s with a keyframe every 2 s, and
# AAC: 60 s encoded once, then looped 120 times without re-encoding into each container). The
# lookup has no route of its own, so it is made the way a client makes it: an HLS start
# ("GET /lm/hls/start") aligned to the keyframe, at a new position every round (the server
# remembers lookups it made), the file's metadata cached first. For each file:
# - the lookup's own time, from the server's log ("media process finished" entries of
#   operation=ffprobe-keyframe, one or two per start), the first start in the file apart (it
#   may start a worker and open the file), then the median of the rounds; for reference the
#   same lookup run as a bare ffprobe command, as the engine runs it without workers;
# - the whole aligned start against bare ffmpeg run with the very arguments the server gave
#   its own ffmpeg that round (read from /proc while the session runs) and timed until it has
#   written its first playlist, in alternating rounds; the medians and the ratio server/bare.
#
#   bash bench/keyframe_bench.sh [path/to/lumadora-server]
#
# Environment: BENCH_ROUNDS (starts per file and side, default 9), BENCH_DIR (where the work
# directory goes; default $TMPDIR or /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
rounds="${BENCH_ROUNDS:-9}"
share_id="6b2c0001"
loops=120

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/keyframe-bench.XXXXXX")"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$root/bench/lib.sh"
bench_need_tools curl ffmpeg ffprobe python3 pgrep


media_port="$(free_port)"
mkdir -p "$work/share" "$work/bare"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

t0="$(now)"
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=320x240:rate=25:duration=60 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
  -c:v libx264 -preset ultrafast -crf 38 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -b:a 32k -shortest -y "$work/minute.mkv"
for container in mkv mp4; do
  ffmpeg -v error -nostdin -stream_loop $((loops - 1)) -i "$work/minute.mkv" -map 0 -c copy \
    -y "$work/share/film.$container"
done
echo "making the videos (320x240, 25 frames/s, keyframe every 2 s, AAC, 60 s looped $loops" \
  "times): $(since "$t0") s; MKV $(($(stat -c %s "$work/share/film.mkv") / 1048576)) MiB," \
  "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/share/film.mkv") s;" \
  "MP4 $(($(stat -c %s "$work/share/film.mp4") / 1048576)) MiB," \
  "$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/share/film.mp4") s"
# Read from the page cache by every side.
cat "$work/share/film.mkv" "$work/share/film.mp4" >/dev/null

bench_start_server "{\"mediaPort\": $media_port,
 \"folders\": [{\"id\": \"$share_id\", \"name\": \"Bench\", \"path\": \"$work/share\"}]}"
base="http://127.0.0.1:$media_port"
bench_wait_answer "$base/lm/ping" 200

bench_first_playlist_script

# keep_remux_args FILE: the running remux's command line into FILE; fails when there is none.
keep_remux_args() {
  local pid
  for _ in $(seq 200); do
    pid="$(remux_pid)"
    if [ -n "$pid" ] && cp "/proc/$pid/cmdline" "$1" 2>/dev/null && [ -s "$1" ]; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# server_start FILE POSITION: the answer to an aligned start, with its time in seconds
# appended after a tab.
server_start() {
  local out status
  out="$(curl -s -w '\n%{http_code} %{time_total}' \
    "$base/lm/hls/start?share=$share_id&path=$1&start=$2&align=keyframe")"
  status="$(tail -n 1 <<<"$out")"
  if [ "${status% *}" != 200 ]; then
    echo "start of $1 at $2 answered: $out; server log:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi
  printf '%s\t%s' "$(head -n 1 <<<"$out")" "${status#* }"
}
release() {
  curl -s -o /dev/null -X DELETE "$base/lm/hls/$(json_field "$1" id)?lease=$(json_field "$1" lease)"
}
log_lines() { wc -l <"$work/server.log"; }
# The keyframe lookups the server logged after line FROM: "COUNT TOTAL_MS".
lookups_since() {
  tail -n +"$(($1 + 1))" "$work/server.log" | grep 'media process finished' |
    grep 'operation=ffprobe-keyframe' | sed -n 's/.*duration_ms=\([0-9.]*\).*/\1/p' |
    awk '{ s += $1; n++ } END { printf "%d %.1f", n, s }'
}
# bare_lookup FILE POSITION: the first lookup the engine makes, run as a bare ffprobe, in s.
bare_lookup() {
  local t0
  t0="$(now)"
  ffprobe -v error -select_streams v:0 -read_intervals "$2%+#1" -show_packets \
    -show_entries packet=pts_time,dts_time,flags -of json "$work/share/$1" >/dev/null
  awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'
}
# The input seek of the ffmpeg command line in ARGS_FILE.
seek_of() { tr '\0' '\n' <"$1" | grep -A1 -x -- -ss | tail -n 1 | sed 's/^/-ss /' || true; }
# A new position every round, spread over the two hours, half a second past a keyframe.
position() { echo "$((($1 * 677 + 211) % 7000)).5"; }

# ---------------------------------------------------------------------------------------------
# run_file FILE LABEL
run_file() {
  local file="$1" label="$2"
  echo "== $label: aligned HLS start at a new position every round, $rounds rounds =="
  local code
  code="$(curl -s -o /dev/null -w '%{http_code}' "$base/lm/meta?share=$share_id&path=$file")"
  if [ "$code" != 200 ]; then
    echo "metadata of $file answered $code; server log:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi

  # The first start in the file, untimed against anything: its lookup may start a worker.
  local from out reply first_lookup
  from="$(log_lines)"
  out="$(server_start "$file" "$(position 0)")"
  reply="$(cut -f1 <<<"$out")"
  release "$reply"
  first_lookup="$(lookups_since "$from")"
  echo "first start (t=$(position 0)): $(ms "$(cut -f2 <<<"$out")") ms, its keyframe lookup" \
    "${first_lookup#* } ms (${first_lookup% *} lookups); answer: $reply"

  local server_times=() bare_times=() lookup_times=() lookup_counts=() tool_times=()
  local round pos s b lookup session_dir args_file
  server_round() {
    from="$(log_lines)"
    out="$(server_start "$file" "$pos")"
    s="$(cut -f2 <<<"$out")"
    reply="$(cut -f1 <<<"$out")"
    session_dir="$work/cache/hls/$(json_field "$reply" id)"
    args_file="$work/args-$file-$round"
    if ! keep_remux_args "$args_file"; then
      echo "round $round: the server's ffmpeg could not be read; the bare side runs the" \
        "previous round's arguments"
      cp "$work/args-$file-$((round - 1))" "$args_file"
    fi
    echo "$session_dir" >"$args_file.dir"
    release "$reply"
    lookup="$(lookups_since "$from")"
  }
  bare_round() {
    b="$(python3 "$work/first_playlist.py" "$args_file" "$(cat "$args_file.dir")" \
      "$work/bare/$file-$round")"
    rm -rf "$work/bare/$file-$round"
  }
  for round in $(seq "$rounds"); do
    pos="$(position "$round")"
    # The bare side needs the server's arguments of the round, so the server goes first;
    # the bare lookup and the bare start change places every round.
    server_round
    if [ $((round % 2)) = 1 ]; then
      bare_round
      tool_times+=("$(bare_lookup "$file" "$pos")")
    else
      tool_times+=("$(bare_lookup "$file" "$pos")")
      bare_round
    fi
    server_times+=("$s")
    bare_times+=("$b")
    lookup_counts+=("${lookup% *}")
    lookup_times+=("${lookup#* }")
    echo "round $round (t=$pos): lumadora-server $(ms "$s") ms, of which keyframe lookup" \
      "${lookup#* } ms (${lookup% *} lookups); bare ffmpeg $(ms "$b") ms;" \
      "bare ffprobe lookup $(ms "${tool_times[-1]}") ms; the server's ffmpeg: $(seek_of "$args_file")"
  done
  local server_median bare_median
  server_median="$(median "${server_times[@]}")"
  bare_median="$(median "${bare_times[@]}")"
  echo "$label: median keyframe lookup $(median "${lookup_times[@]}" | xargs printf '%.1f') ms" \
    "(server's log; lookups per start: ${lookup_counts[*]}), bare ffprobe lookup" \
    "$(ms "$(median "${tool_times[@]}")") ms"
  echo "$label: median aligned start: lumadora-server $(ms "$server_median") ms," \
    "bare ffmpeg $(ms "$bare_median") ms; ratio server/bare $(ratio "$server_median" "$bare_median")," \
    "overhead $(ms "$(awk -v a="$server_median" -v b="$bare_median" 'BEGIN { print a - b }')") ms"
}

run_file film.mkv "MKV (2 h)"
run_file film.mp4 "MP4 (2 h)"
workers=0
for pid in $(pgrep -P "$server_pid" || true); do
  if tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qx -- --media-worker; then
    workers=$((workers + 1))
  fi
done
echo "media workers alive at the end: $workers"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
