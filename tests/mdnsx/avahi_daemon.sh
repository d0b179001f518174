#!/usr/bin/env bash
# Brings up the system message bus and an avahi-daemon for the advertisement tests, or takes
# down what an earlier "start" brought up.
#
#   avahi_daemon.sh start STATE_DIR   start whatever is not already running; exits 0 once a
#                                     client can reach the daemon, non-zero with a reason on
#                                     standard error otherwise
#   avahi_daemon.sh stop STATE_DIR    stop only the daemons that "start" started
#   avahi_daemon.sh stop-avahi STATE_DIR
#                                     stop only the avahi-daemon that "start" started, leaving
#                                     the bus up (for tests of a daemon that goes away); a
#                                     later "start" brings it back
#
# A daemon started here answers on the loopback interface only (allow-interfaces=lo, no wide
# area, no reflector), so the tests put nothing on the real network. Needs root (the system
# bus and the daemon drop to their own users).
#
# Several test processes may share one STATE_DIR (ctest -j): start and stop take turns on a
# lock inside it, and STATE_DIR/started.pids lists what was started, for whoever stops last.
set -euo pipefail

cmd=${1:-}
state=${2:-}
if [[ -z "$cmd" || -z "$state" ]]; then
  echo "usage: $0 start|stop STATE_DIR" >&2
  exit 2
fi

bus_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}

avahi_up() {
  # The daemon's bus name answers only once it is serving clients.
  dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetVersionString >/dev/null 2>&1
}

# Polls "$1" every 50 ms for up to ten seconds.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    if "$1"; then
      return 0
    fi
    sleep 0.05
  done
  "$1"
}

start() {
  for tool in dbus-daemon dbus-send avahi-daemon avahi-browse; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed" >&2
      exit 1
    fi
  done

  if ! bus_up; then
    forget dbus
    mkdir -p /run/dbus
    # A stale socket from a bus that died keeps a new one from binding.
    rm -f /run/dbus/system_bus_socket /run/dbus/pid
    local pid
    # 9>&-: the daemons must not inherit the lock.
    if ! pid=$(dbus-daemon --system --fork --print-pid 9>&-); then
      echo "dbus-daemon --system did not start" >&2
      exit 1
    fi
    echo "dbus $pid" >>"$pids"
    if ! wait_for bus_up; then
      echo "the system bus did not come up" >&2
      exit 1
    fi
  fi

  if ! avahi_up; then
    forget avahi
    cat >"$state/avahi-daemon.conf" <<'EOF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no
EOF
    # A pid file left by a daemon that died makes a new one refuse to start.
    if ! avahi-daemon --check 2>/dev/null; then
      rm -f /run/avahi-daemon/pid
    fi
    avahi-daemon --file "$state/avahi-daemon.conf" --no-chroot --no-rlimits --no-proc-title \
      >"$state/avahi-daemon.log" 2>&1 9>&- &
    echo "avahi $!" >>"$pids"
    if ! wait_for avahi_up; then
      echo "avahi-daemon did not come up:" >&2
      cat "$state/avahi-daemon.log" >&2 || true
      exit 1
    fi
  fi
}

# Drops the entries of daemon "$1" from the list (one that died and is started anew).
forget() {
  grep -v "^$1 " "$pids" >"$pids.new" || true
  mv "$pids.new" "$pids"
}

# Stops the daemons named in "$@" that "start" started, in that order, and forgets them. A
# listed process is signalled only while it still is that daemon, never a process that has
# since taken over its id.
stop_started() {
  local name n pid i comm
  for name in "$@"; do
    while read -r n pid; do
      [[ "$n" == "$name" ]] || continue
      comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
      case "$name/$comm" in
        avahi/avahi-daemon* | dbus/dbus-daemon) ;;
        *) continue ;;
      esac
      kill "$pid" 2>/dev/null || true
      for ((i = 0; i < 200; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    done <"$pids"
    forget "$name"
  done
}

# Without root nothing can be started, and so nothing was: use a running daemon or give up.
if [[ $(id -u) -ne 0 ]]; then
  if [[ "$cmd" == start ]] && ! avahi_up; then
    echo "not running as root and no avahi-daemon is reachable" >&2
    exit 1
  fi
  exit 0
fi

mkdir -p "$state"
pids="$state/started.pids"
touch "$pids"
exec 9>"$state/daemons.lock"
flock 9

case "$cmd" in
  start) start ;;
  # The daemon first, then the bus it is attached to.
  stop) stop_started avahi dbus ;;
  stop-avahi) stop_started avahi ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
