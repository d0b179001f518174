#!/usr/bin/env bash
# Thumbnails ("GET /lm/thumb") on the built server, both on loopback. Prints figures only;
# asserts nothing beyond the answers being thumbnails at all.
#
# grid: the page of a folder of 100 videos, every thumbnail already cached. wrk drives the 100
#   thumbnail URLs in turn over keep-alive connections, against nginx serving the very same
#   JPEG bytes (copies named 0.jpg .. 99.jpg) with sendfile, in alternating rounds. Prints the
#   requests/s and the 99th percentile latency of both, the ratio of the mean rates, and the
#   server's resident memory before and after; for reference also the server's own file route
#   ("GET /lm/stream") on the same copies.
# cold: one thumbnail of a 1080p H.264 video 10 minutes in, never made before, the file's
#   metadata already cached (a client browses the folder before it asks for thumbnails),
#   against the same ffmpeg command run bare (the server's first attempt, same arguments and
#   position), in alternating rounds; a new position every round so that the server has
#   nothing cached. Prints every round, the medians and their ratio, the ffmpeg time the
#   server logged, and once the time when the metadata is not cached yet either.
# grid-cold: the page of a folder of 100 videos whose thumbnails were never made: 100 names
#   (hard links) of one 1080p H.264 video, their metadata already cached, each thumbnail
#   (w=320, at the automatic position) asked for by 8 clients at once over keep-alive
#   connections, as a browser loads a grid; against the server's first attempt for each run as
#   100 bare ffmpeg commands, 8 at a time. New names every round, who goes first changing every
#   round. Prints every round, the medians and their ratio, the ffmpeg times the server logged,
#   and once the same page when the metadata is not cached either.
#
#   bash bench/thumb_bench.sh [path/to/lumadora-server]
#
# Environment: BENCH_PARTS (which parts, default "grid cold grid-cold"), BENCH_DURATION (each wrk
# run, default 10s), BENCH_ROUNDS (grid rounds per server, default 2), BENCH_CONNECTIONS (wrk
# keep-alive connections, one thread, default 16), BENCH_COLD_ROUNDS (cold thumbnails per side,
# default 5), BENCH_GRID_COLD_ROUNDS (grid-cold pages per side, default 3), BENCH_DIR (where the
# work directory goes; default $TMPDIR or /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${1:-$root/build/src/lumadora-server}"
parts="${BENCH_PARTS:-grid cold grid-cold}"
duration="${BENCH_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-2}"
connections="${BENCH_CONNECTIONS:-16}"
cold_rounds="${BENCH_COLD_ROUNDS:-5}"
grid_cold_rounds="${BENCH_GRID_COLD_ROUNDS:-3}"
grid_share="9a1d0001"
jpeg_share="9a1d0002"
film_share="f11e0001"
page_share="9a1d0003"
grid_cold_clients=8
grid_size=100
grid_width=320
cold_width=480
cold_start_sec=600

work="$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/thumb-bench.XXXXXX")"
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$root/bench/lib.sh"
bench_need_tools curl nginx wrk ffmpeg ffprobe python3

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.2f", s / NR }'; }
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'
}
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }

media_port="$(free_port)"
nginx_port="$(free_port)"
# nginx's worker drops to an unprivileged user when started as root; it must reach the files.
chmod 755 "$work"
mkdir -p "$work/grid" "$work/film" "$work/jpeg" "$work/bare" "$work/page"
chmod 755 "$work/jpeg"

bench_start_server "{\"mediaPort\": $media_port, \"folders\": [
 {\"id\": \"$grid_share\", \"name\": \"Grid\", \"path\": \"$work/grid\"},
 {\"id\": \"$jpeg_share\", \"name\": \"JPEG\", \"path\": \"$work/jpeg\"},
 {\"id\": \"$film_share\", \"name\": \"Film\", \"path\": \"$work/film\"},
 {\"id\": \"$page_share\", \"name\": \"Page\", \"path\": \"$work/page\"}]}"
bench_start_nginx "$nginx_port" "  keepalive_requests 1000000;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/jpeg;
    default_type image/jpeg;
  }"
server_base="http://127.0.0.1:$media_port"
nginx_base="http://127.0.0.1:$nginx_port"
bench_wait_answer "$server_base/lm/ping" 200
bench_wait_answer "$nginx_base/none.jpg" 404
idle_rss="$(rss_kib "$server_pid")"
# Others' work on the machine weighs on every figure below.
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# ---------------------------------------------------------------------------------------------
run_grid() {
  echo "== grid: $grid_size cached thumbnails (w=$grid_width) over keep-alive =="
  # One small video under 100 names: the cache key holds the path, so each name has its own
  # thumbnail. Every frame is a keyframe, so that the server's first, keyframe-only attempt
  # finds a frame at its automatic position (a tenth of the 2 s), as it does in a long video.
  ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=10:duration=2 \
    -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p -y "$work/grid/v0.mp4"
  local i
  for i in $(seq 1 $((grid_size - 1))); do cp "$work/grid/v0.mp4" "$work/grid/v$i.mp4"; done

  # Warm the cache, two at a time, and keep what the server sent as nginx's files.
  local t0
  t0="$(now)"
  seq 0 $((grid_size - 1)) | xargs -P 2 -I{} curl -s -o "$work/jpeg/{}.jpg" -w '{} %{http_code}\n' \
    "$server_base/lm/thumb?share=$grid_share&path=v{}.mp4&w=$grid_width" >"$work/warm.txt"
  if [ "$(awk '$2 == 200' "$work/warm.txt" | wc -l)" != "$grid_size" ]; then
    echo "some thumbnails did not answer 200:" >&2
    awk '$2 != 200' "$work/warm.txt" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi
  chmod 644 "$work/jpeg/"*.jpg
  echo "warming: $grid_size thumbnails made in $(since "$t0") s," \
    "$(find "$work/cache/thumb" -name '*.jpg' | wc -l) files in the server's thumbnail cache," \
    "$(stat -c %s "$work/jpeg/0.jpg") bytes each"
  if ! cmp -s <(curl -s "$nginx_base/7.jpg") \
              <(curl -s "$server_base/lm/thumb?share=$grid_share&path=v7.mp4&w=$grid_width"); then
    echo "nginx and the server send different bytes for thumbnail 7" >&2
    exit 1
  fi

  # One Lua state per wrk thread; each request takes the next of the 100 paths.
  cat >"$work/rotate.lua" <<'LUA'
local paths = {}
local next_index = 0
function init(args)
  for i = 0, tonumber(args[2]) - 1 do
    paths[#paths + 1] = string.format(args[1], i)
  end
end
function request()
  next_index = next_index % #paths + 1
  return wrk.format("GET", paths[next_index])
end
LUA

  local server_rates=() nginx_rates=() stream_rates=() server_p99=() nginx_p99=() stream_p99=()
  local round out
  local server_bad=0 nginx_bad=0
  # drive URL_BASE PATH_FORMAT: wrk's report.
  drive() {
    wrk -t1 -c"$connections" -d"$duration" --latency -s "$work/rotate.lua" "$1" -- "$2" "$grid_size"
  }
  rate_of() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
  # The 99th percentile in milliseconds, whatever unit wrk printed it in.
  p99_of() {
    awk '$1 == "99%" {
      v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      printf "%.3f", (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : (u == "m") ? v * 60000 : v
    }' <<<"$1"
  }
  bad_of() { awk '/Non-2xx or 3xx responses:/ {print $NF} /Socket errors:/ {print "socket errors: " $0}' <<<"$1"; }

  rss_before="$(rss_kib "$server_pid")"
  for round in $(seq "$rounds"); do
    out="$(drive "$server_base" "/lm/thumb?share=$grid_share&path=v%d.mp4&w=$grid_width")"
    server_rates+=("$(rate_of "$out")")
    server_p99+=("$(p99_of "$out")")
    if [ -n "$(bad_of "$out")" ]; then server_bad=1; echo "server: $(bad_of "$out")"; fi
    out="$(drive "$nginx_base" "/%d.jpg")"
    nginx_rates+=("$(rate_of "$out")")
    nginx_p99+=("$(p99_of "$out")")
    if [ -n "$(bad_of "$out")" ]; then nginx_bad=1; echo "nginx: $(bad_of "$out")"; fi
    out="$(drive "$server_base" "/lm/stream?share=$jpeg_share&path=%d.jpg")"
    stream_rates+=("$(rate_of "$out")")
    stream_p99+=("$(p99_of "$out")")
    if [ -n "$(bad_of "$out")" ]; then server_bad=1; echo "server, stream: $(bad_of "$out")"; fi
    echo "round $round: lumadora-server ${server_rates[-1]} requests/s p99 ${server_p99[-1]} ms," \
      "nginx ${nginx_rates[-1]} requests/s p99 ${nginx_p99[-1]} ms," \
      "server's /lm/stream ${stream_rates[-1]} requests/s p99 ${stream_p99[-1]} ms"
  done
  rss_after="$(rss_kib "$server_pid")"
  local server_rate nginx_rate
  server_rate="$(mean "${server_rates[@]}")"
  nginx_rate="$(mean "${nginx_rates[@]}")"
  echo "wrk: 1 thread, $connections keep-alive connections, $duration per run, $rounds rounds each"
  echo "lumadora-server GET /lm/thumb (cached): $server_rate requests/s (mean)," \
    "p99 $(maximum "${server_p99[@]}") ms (worst round)"
  echo "nginx, the same JPEG files:             $nginx_rate requests/s (mean)," \
    "p99 $(maximum "${nginx_p99[@]}") ms (worst round)"
  echo "ratio server/nginx: $(ratio "$server_rate" "$nginx_rate") (target at least 0.70)"
  # For reference: what the server's plain file route does with the same files, so that the
  # cost of the thumbnail route's own checks shows apart from that of serving a file.
  echo "for reference, lumadora-server GET /lm/stream of the same JPEG files:" \
    "$(mean "${stream_rates[@]}") requests/s (mean), p99 $(maximum "${stream_p99[@]}") ms (worst round)"
  if [ "$server_bad" = 1 ] || [ "$nginx_bad" = 1 ]; then
    echo "some answers were errors (see above): the rates are not comparable"
  fi
  echo "server resident memory: idle ${idle_rss} KiB, after warming ${rss_before} KiB," \
    "after the run ${rss_after} KiB"
}

# ---------------------------------------------------------------------------------------------
# ffmpeg's time for the last thumbnail the server made, from its log, in seconds.
logged_ffmpeg_sec() {
  grep 'media process finished' "$work/server.log" | grep "operation=$1" | tail -n 1 |
    sed -n 's/.*duration_ms=\([0-9.]*\).*/\1/p' | awk '{ printf "%.3f", $1 / 1000 }'
}

run_cold() {
  echo "== cold: one thumbnail (w=$cold_width) of a 1080p H.264 video at ${cold_start_sec} s =="
  local t0
  t0="$(now)"
  # 11 minutes at 5 frames/s with a keyframe every 4 s: cheap to make, and a seek to 10 minutes
  # still lands on a keyframe and decodes one 1080p frame.
  ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=5:duration=660 \
    -c:v libx264 -preset ultrafast -crf 30 -g 20 -pix_fmt yuv420p -y "$work/film/film.mp4"
  echo "making the video (1920x1080, 660 s, 5 frames/s): $(since "$t0") s," \
    "$(($(stat -c %s "$work/film/film.mp4") / 1048576)) MiB"
  # Written back before anything is timed, and read from the page cache by both sides.
  sync "$work/film/film.mp4"
  cat "$work/film/film.mp4" >/dev/null

  # A client browses before it asks for thumbnails: the metadata is cached first.
  local film_url="$server_base/lm/meta?share=$film_share&path=film.mp4" code
  code="$(curl -s -o /dev/null -w '%{http_code}' "$film_url")"
  if [ "$code" != 200 ]; then
    echo "metadata answered $code; server log:" >&2
    tail -n 20 "$work/server.log" >&2
    exit 1
  fi

  # server POSITION: the request's time in seconds, its answer kept in $work/cold-POSITION.jpg.
  server_thumb() {
    local out
    out="$(curl -s -o "$work/cold-$1.jpg" -w '%{http_code} %{time_total}' \
      "$server_base/lm/thumb?share=$film_share&path=film.mp4&w=$cold_width&t=$1")"
    if [ "${out% *}" != 200 ]; then
      echo "thumbnail at $1 s answered ${out% *}; server log:" >&2
      tail -n 20 "$work/server.log" >&2
      exit 1
    fi
    printf '%.3f' "${out#* }"
  }
  # bare POSITION: the server's first attempt run directly, in seconds.
  bare_thumb() {
    local t0
    t0="$(now)"
    ffmpeg -v error -skip_frame nokey -ss "$1.00" -i "$work/film/film.mp4" -map 0:V:0 -an -sn -dn \
      -frames:v 1 -vf "scale='min($cold_width,iw)':-2" -pix_fmt yuvj420p -q:v 4 -y \
      "$work/bare/out.jpg"
    since "$t0"
    if [ ! -s "$work/bare/out.jpg" ]; then
      echo "bare ffmpeg made no picture at $1 s" >&2
      exit 1
    fi
  }

  local server_times=() bare_times=() logged_times=() round pos s b
  for round in $(seq "$cold_rounds"); do
    pos=$((cold_start_sec + round - 1))
    # Who goes first changes every round.
    if [ $((round % 2)) = 1 ]; then
      s="$(server_thumb "$pos")"
      b="$(bare_thumb "$pos")"
    else
      b="$(bare_thumb "$pos")"
      s="$(server_thumb "$pos")"
    fi
    server_times+=("$s")
    bare_times+=("$b")
    logged_times+=("$(logged_ffmpeg_sec ffmpeg-thumbnail)")
    echo "round $round (t=$pos): lumadora-server $s s (its ffmpeg ${logged_times[-1]} s), bare ffmpeg $b s"
  done

  local first="$work/cold-$cold_start_sec.jpg"
  echo "server's answer: $(stat -c %s "$first") bytes, ffprobe says" \
    "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt \
      -of compact=p=0:nk=0 "$first")"

  local server_median bare_median
  server_median="$(median "${server_times[@]}")"
  bare_median="$(median "${bare_times[@]}")"
  echo "median of $cold_rounds: lumadora-server $server_median s" \
    "(its ffmpeg $(median "${logged_times[@]}") s), bare ffmpeg $bare_median s"
  echo "ratio server/bare: $(ratio "$server_median" "$bare_median") (target at most 1.10)"

  # A new name for the same file: nothing is cached for it, the metadata neither, so the
  # server probes it before it seeks.
  ln "$work/film/film.mp4" "$work/film/film-copy.mp4"
  local out
  out="$(curl -s -o "$work/cold-copy.jpg" -w '%{http_code} %{time_total}' \
    "$server_base/lm/thumb?share=$film_share&path=film-copy.mp4&w=$cold_width&t=$cold_start_sec")"
  echo "metadata NOT cached (first request for a new name of the file, t=$cold_start_sec):" \
    "HTTP ${out% *} in $(printf '%.3f' "${out#* }") s, of which ffprobe $(logged_ffmpeg_sec ffprobe-metadata) s" \
    "and ffmpeg $(logged_ffmpeg_sec ffmpeg-thumbnail) s (server's log)"
}

# ---------------------------------------------------------------------------------------------
run_grid_cold() {
  echo "== grid-cold: $grid_size thumbnails never made (w=$grid_width), $grid_cold_clients at a time =="
  local t0
  t0="$(now)"
  # 60 s at 5 frames/s with a keyframe every 4 s: the automatic position, a tenth in, is 6 s,
  # so that the first attempt seeks and decodes one 1080p keyframe.
  ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=5:duration=60 \
    -c:v libx264 -preset ultrafast -crf 30 -g 20 -pix_fmt yuv420p -y "$work/page.mp4"
  echo "making the video (1920x1080, 60 s, 5 frames/s): $(since "$t0") s," \
    "$(($(stat -c %s "$work/page.mp4") / 1024)) KiB"
  sync "$work/page.mp4"
  cat "$work/page.mp4" >/dev/null
  # The server's automatic position, from the duration as the prober reports it.
  local pos
  pos="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/page.mp4" |
    awk '{ p = $1 / 10; if (p > 180) p = 180; printf "%.2f", p }')"

  # Asks for URL_FORMAT with {} replaced by 0 .. COUNT-1, CLIENTS at a time, each client on
  # one keep-alive connection; prints the seconds from the first request to the last answer
  # and how many answered 200 (with a JPEG when WANT is "jpeg"). Anything else is listed on
  # standard error.
  cat >"$work/page_clients.py" <<'PY'
import http.client, queue, sys, threading, time
port, url_format, count, clients, want = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
todo = queue.Queue()
for i in range(count):
    todo.put(i)
bad, good, lock = [], [0], threading.Lock()
def client():
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    while True:
        try:
            i = todo.get_nowait()
        except queue.Empty:
            break
        conn.request("GET", url_format.replace("{}", str(i)))
        r = conn.getresponse()
        body = r.read()
        with lock:
            if r.status == 200 and (want != "jpeg" or body[:2] == b"\xff\xd8"):
                good[0] += 1
            else:
                bad.append("%d: %d %r" % (i, r.status, body[:200]))
    conn.close()
threads = [threading.Thread(target=client) for _ in range(clients)]
t0 = time.monotonic()
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
for b in bad:
    print(b, file=sys.stderr)
print("%.6f %d" % (elapsed, good[0]))
PY
  # page NAME_PREFIX WHAT: every name's WHAT ("meta" or "thumb"); prints "SECONDS GOOD".
  page() {
    local query="share=$page_share&path=$1{}.mp4" want=any
    if [ "$2" = thumb ]; then
      query="$query&w=$grid_width"
      want=jpeg
    fi
    python3 "$work/page_clients.py" "$media_port" "/lm/$2?$query" "$grid_size" \
      "$grid_cold_clients" "$want"
  }
  # new_names PREFIX: $grid_size new names of the video.
  new_names() {
    local i
    for i in $(seq 0 $((grid_size - 1))); do ln "$work/page.mp4" "$work/page/$1$i.mp4"; done
  }
  # bare_page PREFIX: the server's first attempt for every name, 8 at a time; prints seconds.
  bare_page() {
    local t0
    rm -f "$work/bare/page-"*.jpg
    t0="$(now)"
    seq 0 $((grid_size - 1)) | xargs -P "$grid_cold_clients" -I{} ffmpeg -v error -nostdin \
      -skip_frame nokey -ss "$pos" -i "$work/page/$1{}.mp4" -map 0:V:0 -an -sn -dn -frames:v 1 \
      -vf "scale='min($grid_width,iw)':-2" -pix_fmt yuvj420p -q:v 4 -y "$work/bare/page-{}.jpg"
    since "$t0"
    local made
    made="$(find "$work/bare" -name 'page-*.jpg' -size +0 | wc -l)"
    if [ "$made" != "$grid_size" ]; then
      echo "bare ffmpeg made $made pictures of $grid_size at $pos s" >&2
      exit 1
    fi
  }
  # The ffmpeg-thumbnail times the server logged after line FROM: "median mean" in ms.
  logged_thumbs() {
    tail -n +"$(($1 + 1))" "$work/server.log" | grep 'media process finished' |
      grep 'operation=ffmpeg-thumbnail' | sed -n 's/.*duration_ms=\([0-9.]*\).*/\1/p' |
      sort -g | awk '{ v[NR] = $1; s += $1 }
        END { if (NR == 0) { print "none logged"; exit }
              m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%d runs, median %.1f ms, mean %.1f ms", NR, m, s / NR }'
  }

  local server_times=() bare_times=() round prefix out from s b logged
  for round in $(seq "$grid_cold_rounds"); do
    prefix="r$round-"
    new_names "$prefix"
    # A client lists the folder before it shows the grid: the metadata is cached first.
    out="$(page "$prefix" meta)"
    if [ "${out#* }" != "$grid_size" ]; then
      echo "only ${out#* } of $grid_size metadata requests answered 200; server log:" >&2
      tail -n 20 "$work/server.log" >&2
      exit 1
    fi
    server_page() {
      from="$(wc -l <"$work/server.log")"
      out="$(page "$prefix" thumb)"
      s="$(printf '%.3f' "${out% *}")"
      logged="$(logged_thumbs "$from")"
      if [ "${out#* }" != "$grid_size" ]; then
        echo "only ${out#* } of $grid_size thumbnails were JPEG answers; server log:" >&2
        tail -n 20 "$work/server.log" >&2
        exit 1
      fi
    }
    if [ $((round % 2)) = 1 ]; then
      server_page
      b="$(bare_page "$prefix")"
    else
      b="$(bare_page "$prefix")"
      server_page
    fi
    server_times+=("$s")
    bare_times+=("$b")
    echo "round $round: lumadora-server $s s (its ffmpeg: $logged), bare ffmpeg $b s" \
      "($grid_size commands, $grid_cold_clients at a time, -ss $pos)"
  done
  local server_median bare_median
  server_median="$(median "${server_times[@]}")"
  bare_median="$(median "${bare_times[@]}")"
  echo "median of $grid_cold_rounds pages: lumadora-server $server_median s," \
    "bare ffmpeg $bare_median s; ratio server/bare: $(ratio "$server_median" "$bare_median")"
  echo "the server's work slots (at most this many thumbnails at once):" \
    "$(grep -o 'queue_capacity=[0-9]*' "$work/server.log" | tail -n 1 | cut -d= -f2)"
  echo "thumbnail files in the server's cache: $(find "$work/cache/thumb" -name '*.jpg' | wc -l)"

  # New names again, nothing cached for them at all: the server probes each before it seeks.
  new_names "u-"
  from="$(wc -l <"$work/server.log")"
  out="$(page "u-" thumb)"
  echo "metadata NOT cached either: $grid_size thumbnails in $(printf '%.3f' "${out% *}") s," \
    "${out#* } JPEG answers (its ffmpeg: $(logged_thumbs "$from"))"
}

for part in $parts; do
  case "$part" in
    grid) run_grid ;;
    cold) run_cold ;;
    grid-cold) run_grid_cold ;;
    *) echo "unknown part $part (grid, cold, grid-cold)" >&2; exit 1 ;;
  esac
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
