#!/usr/bin/env python3
"""The clients of bench/soak.sh that curl and wrk cannot play, and its report.

  soak_clients.py prober PORT SECONDS OUT
      GET /lm/ping from 127.0.0.1 every 100 ms on a fresh connection each time; one line per
      probe in OUT: "<seconds since start> <latency ms> <status or error>".
  soak_clients.py hostile PORT SECONDS TOKEN SHARE PATH OUT
      the idle connections, the slow clients and the wrong-login flood, each from loopback
      addresses other than 127.0.0.1; all sockets closed before it returns; a JSON summary
      in OUT.
  soak_clients.py report DIR
      reads what the run left in DIR and prints the figures and the targets.

Only loopback is ever contacted. The plan of the hostile clients (how many, from where) is
taken from the environment variables named in HOSTILE_PLAN, with the defaults given there.
"""

import asyncio
import collections
import json
import math
import os
import random
import re
import socket
import statistics
import sys
import time

SERVER = "127.0.0.1"
WINDOW = 10.0
# A good client's request that takes longer than this counts as a timeout.
GOOD_TIMEOUT = 10.0
# A connection the server ends this soon after it was made, before the client sent anything
# that could be answered, counts as closed at once (over a cap); generous for a busy machine.
AT_ONCE = 2.0

HOSTILE_PLAN = {
    # name: (environment variable, default)
    "idle": ("SOAK_IDLE", 1000),
    "idle_addresses": ("SOAK_IDLE_ADDRESSES", 8),
    "slow": ("SOAK_SLOW", 300),
    "slow_addresses": ("SOAK_SLOW_ADDRESSES", 3),
    "login": ("SOAK_LOGIN_CONNS", 32),
}


def plan():
    return {k: int(os.environ.get(var, default)) for k, (var, default) in HOSTILE_PLAN.items()}


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]


# ---------------------------------------------------------------------------------------------
# The prober: one good client timing ping on a fresh connection every 100 ms.


def probe_once(port):
    t0 = time.monotonic()
    try:
        with socket.create_connection((SERVER, port), timeout=GOOD_TIMEOUT) as s:
            s.sendall(b"GET /lm/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.") else "garbled"
        if not data.endswith(b"}\n"):
            status = "short-" + status
    except socket.timeout:
        status = "timeout"
    except OSError as e:
        status = "socket-error-" + (e.__class__.__name__)
    return (time.monotonic() - t0) * 1000.0, status


def prober(port, seconds, out):
    start = time.monotonic()
    with open(out, "w") as f:
        k = 0
        while True:
            due = start + k * 0.1
            now = time.monotonic()
            if due - start >= seconds:
                break
            if due > now:
                time.sleep(due - now)
            else:
                # Behind (a probe took longer than its slot): go on from now, skipping slots.
                k = int((now - start) / 0.1)
            ms, status = probe_once(port)
            f.write("%.3f %.3f %s\n" % (time.monotonic() - start - ms / 1000.0, ms, status))
            k += 1


# ---------------------------------------------------------------------------------------------
# The hostile clients, all on one event loop; each socket is bound to its own loopback address
# before connecting so that the server counts it against that address, not 127.0.0.1.


class Hostile:
    def __init__(self, port, seconds, token, share, path):
        self.port = port
        self.start = time.monotonic()
        self.deadline = self.start + seconds
        # When the last idle connection was made, in seconds from the start: the server
        # accepting them later than this shows in its thread count, not here.
        self.idle_connected = 0.0
        self.token = token
        self.share = share
        self.path = path
        self.socks = set()
        # Per kind: a list of connection records {"lifetime", "end", "sent", "status"}.
        self.conns = collections.defaultdict(list)
        self.login_status = collections.Counter()
        self.login_errors = collections.Counter()
        self.login_ms = collections.defaultdict(list)

    def left(self):
        return self.deadline - time.monotonic()

    async def connect(self, addr, rcvbuf=None):
        loop = asyncio.get_running_loop()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        s.bind((addr, 0))
        self.socks.add(s)
        try:
            await asyncio.wait_for(loop.sock_connect(s, (SERVER, self.port)), GOOD_TIMEOUT)
        except (OSError, asyncio.TimeoutError):
            self.drop(s)
            raise
        return s

    def drop(self, s):
        self.socks.discard(s)
        s.close()

    def record(self, kind, t0, end, sent=0, status=None):
        self.conns[kind].append(
            {"lifetime": time.monotonic() - t0, "end": end, "sent": sent, "status": status})

    async def recv_or_timeout(self, s, n, timeout):
        """b"" when the server closed, None when nothing came within timeout."""
        loop = asyncio.get_running_loop()
        try:
            return await asyncio.wait_for(loop.sock_recv(s, n), max(timeout, 0.0))
        except asyncio.TimeoutError:
            return None
        except OSError:
            return b""

    async def idle(self, addr):
        """Connects and sends nothing until the end of the run."""
        try:
            s = await self.connect(addr)
        except (OSError, asyncio.TimeoutError):
            self.record("idle", time.monotonic(), "connect failed")
            return
        t0 = time.monotonic()
        self.idle_connected = max(self.idle_connected, t0 - self.start)
        got = await self.recv_or_timeout(s, 1, self.left())
        if got is None:
            self.record("idle", t0, "held to the end")
        else:
            self.record("idle", t0, "closed by the server" if got == b"" else "answered")
        self.drop(s)

    async def slow_header(self, addr, request):
        """Sends a request header one byte every 2 to 4 s; starts again when cut off."""
        loop = asyncio.get_running_loop()
        while self.left() > 0:
            try:
                s = await self.connect(addr)
            except (OSError, asyncio.TimeoutError):
                self.record("slow header", time.monotonic(), "connect failed")
                await asyncio.sleep(1)
                continue
            t0 = time.monotonic()
            sent, end, status = 0, "held to the end", None
            while self.left() > 0:
                if sent < len(request):
                    try:
                        await loop.sock_sendall(s, request[sent:sent + 1])
                        sent += 1
                    except OSError:
                        end = "closed by the server"
                        break
                got = await self.recv_or_timeout(s, 4096, min(random.uniform(2, 4), self.left()))
                if got == b"":
                    end = "closed by the server"
                    break
                if got:
                    end, status = "answered", got.split(b" ", 2)[1].decode(errors="replace")
                    break
            self.record("slow header", t0, end, sent, status)
            self.drop(s)

    async def slow_reader(self, addr, request):
        """Asks for the big file with a small receive buffer and reads 1 KiB every 2 to 4 s."""
        loop = asyncio.get_running_loop()
        while self.left() > 0:
            try:
                s = await self.connect(addr, rcvbuf=4096)
            except (OSError, asyncio.TimeoutError):
                self.record("slow reader", time.monotonic(), "connect failed")
                await asyncio.sleep(1)
                continue
            t0 = time.monotonic()
            end, status, first = "held to the end", None, b""
            try:
                await loop.sock_sendall(s, request)
            except OSError:
                end = "closed by the server"
            # The first read right away, so that a connection closed at once is seen at once;
            # later closes are seen up to one pause late.
            pause = 0.0
            while end == "held to the end" and self.left() > 0:
                await asyncio.sleep(min(pause, max(self.left(), 0)))
                pause = random.uniform(2, 4)
                got = await self.recv_or_timeout(s, 1024, AT_ONCE)
                if got == b"":
                    end = "closed by the server"
                elif got and status is None:
                    first += got
                    if first.startswith(b"HTTP/1.") and b" " in first[9:]:
                        status = first.split(b" ", 2)[1].decode(errors="replace")
            self.record("slow reader", t0, end, len(request), status)
            self.drop(s)

    async def login_flood(self, addr):
        """Wrong passwords back to back on a kept-alive connection, reconnecting when closed."""
        loop = asyncio.get_running_loop()
        body = b'{"password": "not the password"}'
        request = (b"POST /lm/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
                   b"\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        s = None
        while self.left() > 0:
            if s is None:
                try:
                    s = await self.connect(addr)
                except (OSError, asyncio.TimeoutError):
                    self.login_status["connect failed"] += 1
                    await asyncio.sleep(1)
                    continue
            t0 = time.monotonic()
            try:
                await loop.sock_sendall(s, request)
                status, answer = await self.read_answer(s)
            except (OSError, ValueError, asyncio.TimeoutError):
                status, answer = None, b""
            if status is None:
                if self.left() > 0:
                    self.login_status["connection closed"] += 1
                self.drop(s)
                s = None
                continue
            self.login_status[status] += 1
            self.login_ms[status].append((time.monotonic() - t0) * 1000.0)
            # The machine-readable "code" where the answer has one, its "error" text otherwise.
            m = (re.search(rb'"code"\s*:\s*"([^"]*)"', answer) or
                 re.search(rb'"error"\s*:\s*"([^"]*)"', answer))
            if m:
                self.login_errors["%s %s" % (status, m.group(1).decode(errors="replace"))] += 1
        if s is not None:
            self.drop(s)

    async def read_answer(self, s):
        """One answer with a Content-Length body; (None, b"") when the connection ended first."""
        buf = b""
        while b"\r\n\r\n" not in buf:
            got = await self.recv_or_timeout(s, 65536, self.left() + 1)
            if not got:
                return None, b""
            buf += got
        head, rest = buf.split(b"\r\n\r\n", 1)
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        need = int(m.group(1)) if m else 0
        while len(rest) < need:
            got = await self.recv_or_timeout(s, 65536, self.left() + 1)
            if not got:
                return None, b""
            rest += got
        return head.split(b" ", 2)[1].decode(errors="replace"), rest[:need]

    async def run(self):
        p = plan()
        tasks = []
        # 127.0.0.10 onwards: idle; 127.0.0.40 onwards: slow; 127.0.0.70: the login flood.
        start = asyncio.create_task
        for i in range(p["idle"]):
            tasks.append(start(self.idle("127.0.0.%d" % (10 + i % p["idle_addresses"]))))
            if i % 100 == 99:
                # A burst of a few hundred connects at once can overrun the listen backlog.
                await asyncio.sleep(0.05)
        header = b"GET /lm/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n"
        stream = ("GET /lm/stream?share=%s&path=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Authorization: Bearer %s\r\n\r\n" % (self.share, self.path, self.token)).encode()
        for i in range(p["slow"]):
            addr = "127.0.0.%d" % (40 + i % p["slow_addresses"])
            tasks.append(start(self.slow_header(addr, header) if i % 2 == 0
                               else self.slow_reader(addr, stream)))
        for _ in range(p["login"]):
            tasks.append(start(self.login_flood("127.0.0.70")))
        try:
            await asyncio.gather(*tasks)
        finally:
            for s in list(self.socks):
                self.drop(s)

    def summary(self):
        kinds = {}
        for kind, records in self.conns.items():
            ends = collections.Counter()
            for r in records:
                end = r["end"]
                if end == "closed by the server" and r["lifetime"] < AT_ONCE and (
                        kind != "slow header" or r["sent"] <= 1):
                    end = "closed at once"
                ends[end] += 1
            later = [r["lifetime"] for r in records if r["end"] == "closed by the server"
                     and r["lifetime"] >= AT_ONCE]
            kinds[kind] = {
                "connections": len(records),
                "ends": dict(ends),
                "closed_later_lifetime_s": [min(later), statistics.median(later), max(later)]
                if later else None,
                "statuses": dict(collections.Counter(r["status"] for r in records if r["status"])),
            }
        return {
            "plan": plan(),
            "idle_connected_s": self.idle_connected,
            "kinds": kinds,
            "login_status": dict(self.login_status),
            "login_errors": dict(self.login_errors),
            "login_median_ms": {k: statistics.median(v) for k, v in self.login_ms.items()},
        }


def hostile(port, seconds, token, share, path, out):
    h = Hostile(port, seconds, token, share, path)
    asyncio.run(h.run())
    with open(out, "w") as f:
        json.dump(h.summary(), f, indent=1)


# ---------------------------------------------------------------------------------------------
# The report.

UNITS = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(text):
    def number(pattern, default=0.0):
        m = re.search(pattern, text, re.M)
        return float(m.group(1)) if m else default

    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {
        "requests": number(r"^\s*(\d+) requests in"),
        "rate": number(r"^Requests/sec:\s+([\d.]+)"),
        "p99_ms": float(p99.group(1)) * UNITS[p99.group(2)] if p99 else None,
        "non2xx": number(r"Non-2xx or 3xx responses:\s+(\d+)"),
        "socket_errors": sum(int(x) for x in sock.groups()) if sock else 0,
        "socket_detail": sock.group(0) if sock else "",
        "complete": "Requests/sec:" in text,
    }


def fmt_ms(v):
    return "-" if v is None else "%.1f ms" % v


def read_samples(path):
    rows = []
    with open(path) as f:
        for line in f:
            label, rss, threads, fds = line.rstrip("\n").split("\t")
            rows.append((label, rss, threads, fds))
    return rows


def print_log_summary(path):
    """Lines per level, and the commonest messages other than request lines and information,
    with numbers (addresses, ports, counts) folded so that alike lines count together."""
    levels = collections.Counter()
    messages = collections.Counter()
    # Lines not in the log's own form: what the process itself wrote to stderr (a crash, a
    # sanitizer's report); the first few are shown as they are.
    other = []
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"\S+ \[(\w+)\] (.*)", line)
            if not m:
                levels["(other)"] += 1
                if len(other) < 5:
                    other.append(line.rstrip("\n"))
                continue
            levels[m.group(1)] += 1
            if m.group(1) not in ("INFO", "info") and "operation=" not in m.group(2):
                messages["[%s] %s" % (m.group(1), re.sub(r"\d+", "#", m.group(2)))] += 1
    print("server log: %s" % (", ".join("%s %d" % kv for kv in sorted(levels.items())) or "empty"))
    for text, n in messages.most_common(6):
        print("  %6d  %s" % (n, text[:150]))
    for line in other:
        print("  other: %s" % line[:150])


def report(d):
    with open(os.path.join(d, "params.json")) as f:
        params = json.load(f)
    seconds = params["seconds"]
    windows = params["windows"]
    targets = []

    print("== soak: %d s of mixed load on one server (load average at start: %s, at end: %s)"
          % (seconds, params["load_start"], params.get("load_end", "?")))

    # Good clients: wrk per route per window.
    print("\n-- good clients from 127.0.0.1: wrk, %s connections per route, %d windows"
          % (params["wrk_conns"], len(windows)))
    good_errors = 0
    incomplete_runs = 0
    for route in params["routes"]:
        runs = []
        for i, _ in enumerate(windows):
            with open(os.path.join(d, "wrk.%s.%d" % (route, i))) as f:
                runs.append(parse_wrk(f.read()))
        requests = sum(r["requests"] for r in runs)
        non2xx = sum(r["non2xx"] for r in runs)
        sockerr = sum(r["socket_errors"] for r in runs)
        incomplete_runs += sum(not r["complete"] for r in runs)
        good_errors += non2xx + sockerr
        p99s = [r["p99_ms"] for r in runs if r["p99_ms"] is not None]
        worst = max(p99s) if p99s else None
        print("%-7s %8.0f requests, %7.1f requests/s, non-2xx %d, socket errors %d, "
              "p99 worst window %s (bounds the whole run's p99)"
              % (route, requests, requests / seconds, non2xx, sockerr, fmt_ms(worst)))
        print("        per window: p99 %s; requests/s %s" % (
            ", ".join(fmt_ms(r["p99_ms"]) for r in runs),
            ", ".join("%.0f" % r["rate"] for r in runs)))
        for i, r in enumerate(runs):
            if r["socket_errors"]:
                print("        window %d: %s" % (i + 1, r["socket_detail"]))
    if incomplete_runs:
        print("wrk runs without a result: %d (counted as errors)" % incomplete_runs)
        good_errors += incomplete_runs

    # Good clients: streams.
    stream_bytes, stream_requests, stream_errors = 0, 0, collections.Counter()
    for name in sorted(os.listdir(d)):
        if not name.startswith("stream."):
            continue
        with open(os.path.join(d, name)) as f:
            for line in f:
                code, size, _secs, rc = line.split()
                stream_requests += 1
                stream_bytes += int(size)
                if rc != "0":
                    stream_errors["curl exit %s" % rc] += 1
                elif code != "206":
                    stream_errors["status %s" % code] += 1
                elif int(size) != params["range_size"]:
                    stream_errors["short range"] += 1
    good_errors += sum(stream_errors.values())
    print("stream  %d clients: %d range requests, %.1f MB streamed, %.1f MB/s, errors: %s"
          % (params["stream_clients"], stream_requests, stream_bytes / 1e6,
             stream_bytes / 1e6 / seconds, dict(stream_errors) or "none"))

    # Good clients: the prober.
    samples = []
    with open(os.path.join(d, "prober")) as f:
        for line in f:
            t, ms, status = line.split()
            samples.append((float(t), float(ms), status))
    probe_fail = [s for s in samples if s[2] != "200"]
    good_errors += len(probe_fail)
    # Failed probes count with the time they took, as the good client waited that long.
    all_ms = [s[1] for s in samples]
    print("prober  GET /lm/ping every 100 ms on a fresh connection: %d probes, %d failed%s"
          % (len(samples), len(probe_fail),
             " (%s)" % dict(collections.Counter(s[2] for s in probe_fail)) if probe_fail else ""))
    worst_window = 0.0
    if all_ms:
        print("        whole run: p50 %s, p99 %s, max %s" % (
            fmt_ms(percentile(all_ms, 50)), fmt_ms(percentile(all_ms, 99)), fmt_ms(max(all_ms))))
        nwin = int(math.ceil(seconds / WINDOW))
        for w in range(nwin):
            in_w = [s[1] for s in samples if w * WINDOW <= s[0] < (w + 1) * WINDOW]
            if not in_w:
                print("        window %d: no probes" % (w + 1))
                worst_window = float("inf")
                continue
            p99 = percentile(in_w, 99)
            worst_window = max(worst_window, p99)
            print("        window %d (%3d-%3d s): %3d probes, p50 %s, p99 %s, max %s" % (
                w + 1, w * WINDOW, min((w + 1) * WINDOW, seconds), len(in_w),
                fmt_ms(percentile(in_w, 50)), fmt_ms(p99), fmt_ms(max(in_w))))
    else:
        worst_window = float("inf")
    wrk_ping = []
    for i, _ in enumerate(windows):
        with open(os.path.join(d, "wrk.ping.%d" % i)) as f:
            p = parse_wrk(f.read())["p99_ms"]
            wrk_ping.append(float("inf") if p is None else p)
    worst_ping = max([worst_window] + wrk_ping)

    # Hostile clients.
    with open(os.path.join(d, "hostile.json")) as f:
        h = json.load(f)
    p = h["plan"]
    print("\n-- hostile clients (plan: %d idle over %d addresses, %d slow over %d addresses, "
          "%d wrong-login connections from one address)"
          % (p["idle"], p["idle_addresses"], p["slow"], p["slow_addresses"], p["login"]))
    if p["idle"]:
        print("the last idle connection was made %.1f s after the start (client side)"
              % h["idle_connected_s"])
    for kind in ("idle", "slow header", "slow reader"):
        k = h["kinds"].get(kind)
        if not k:
            continue
        later = k["closed_later_lifetime_s"]
        print("%-12s %5d connections: %s%s%s" % (
            kind, k["connections"],
            ", ".join("%s %d" % (e, n) for e, n in sorted(k["ends"].items())),
            "; closed later after %.1f/%.1f/%.1f s (min/median/max)" % tuple(later)
            if later else "",
            "; answers %s" % k["statuses"] if k["statuses"] else ""))
    print("wrong logins by answer: %s" % (
        ", ".join("%s %d" % kv for kv in sorted(h["login_status"].items())) or "none"))
    if h["login_errors"]:
        print("              codes or error texts: %s" % ", ".join(
            "%s: %d" % kv for kv in sorted(h["login_errors"].items())))
    if h["login_median_ms"]:
        print("              median answer time: %s" % ", ".join(
            "%s %s" % (k, fmt_ms(v)) for k, v in sorted(h["login_median_ms"].items())))

    # The server's resources.
    rows = read_samples(os.path.join(d, "samples"))
    print("\n-- server process")
    print("%-22s %12s %8s %12s" % ("when", "VmRSS KiB", "threads", "descriptors"))
    for label, rss, threads, fds in rows:
        print("%-22s %12s %8s %12s" % (label, rss, threads, fds))
    print_log_summary(params["server_log"])

    # Targets.
    print("\n-- targets")
    targets.append(("no error on the good clients", good_errors == 0, "%d errors" % good_errors))
    targets.append(("ping p99 under 50 ms throughout", worst_ping < 50.0,
                    "worst 10 s window %s (prober %s, wrk %s)" % (
                        fmt_ms(worst_ping), fmt_ms(worst_window),
                        fmt_ms(max(wrk_ping)) if wrk_ping else "-")))
    before, after = rows[0], rows[-1]
    alive = params["server_alive"]
    try:
        b = [int(x) for x in before[1:]]
        a = [int(x) for x in after[1:]]
    except ValueError:
        b = a = None
    if not alive or a is None:
        targets.append(("the server still running at the end", False, "it exited"))
    else:
        slack_kib = params["rss_slack_mib"] * 1024
        targets.append(("threads back to the start", a[1] <= b[1],
                        "%d before, %d after" % (b[1], a[1])))
        targets.append(("descriptors back to the start", a[2] <= b[2],
                        "%d before, %d after" % (b[2], a[2])))
        targets.append(("RSS within %d MiB of the start" % params["rss_slack_mib"],
                        a[0] - b[0] <= slack_kib,
                        "%+.1f MiB" % ((a[0] - b[0]) / 1024.0)))
    for name, ok, detail in targets:
        print("%s  %s: %s" % ("PASS" if ok else "FAIL", name, detail))


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd = argv[1]
    if cmd == "prober" and len(argv) == 5:
        prober(int(argv[2]), float(argv[3]), argv[4])
    elif cmd == "hostile" and len(argv) == 8:
        hostile(int(argv[2]), float(argv[3]), argv[4], argv[5], argv[6], argv[7])
    elif cmd == "report" and len(argv) == 3:
        report(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
