#!/usr/bin/env bash
# What a head of many tiny fields costs the gateway: rounds of 60 connections at once, each
# sending a 240 KB head of 60,000 empty fields, half to a route and half to the proxy, while a
# probe asks /_core/health every 50 ms. Prints the answers' statuses and times, the probe's
# failures and slowest answer, and the gateway's resident memory at the start, at its peak and
# one second after the last answer of each round. Goal: every head refused at once (431), the
# probe always answered, memory a second later within 20% of the start. A last round sends
# heads of the same size made of four long fields, which are served: what any head of that
# size costs, side by side.
# Run by hand (not by ctest): bench/many_fields.sh [rounds] [connections] [fields]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
connections=${2:-60}
fields=${3:-60000}

source bench/release_gateway.sh

# An API upstream that would answer, so that a proxied head that got through would show.
mkdir "$work/api"
serve_folder "$work/api"
api_port=$served_port
start_gateway TERNIVALDO_API_UPSTREAM="http://127.0.0.1:$api_port" TERNIVALDO_WEB_UPSTREAM=

python3 - "$gw_port" "$gw_pid" "$rounds" "$connections" "$fields" <<'PY'
import socket, sys, threading, time
port, pid, rounds, connections, fields = (int(a) for a in sys.argv[1:])

def rss_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def exchange(request, timeout=30):
    """Sends the request, reads to the close; returns (status line, seconds from the last byte sent)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(request)
        sent = time.monotonic()
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
        return answer.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - sent
    finally:
        s.close()

tiny = b"a:\r\n" * fields
targets = [b"GET /_core/health", b"POST /v1/knowledge/search", b"GET /api/x", b"POST /api/x"]
heads = [t + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tiny + b"\r\n" for t in targets]
long_fields = b"".join(b"x-long-%d: " % i + b"v" * (len(tiny) // 4 - 14) + b"\r\n" for i in range(4))
served = [b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + long_fields + b"\r\n"]

probe_stop = threading.Event()
probe = {"ok": 0, "failed": 0, "slowest": 0.0}
def run_probe():
    while not probe_stop.is_set():
        start = time.monotonic()
        try:
            line, _ = exchange(b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5)
            probe["ok" if line.startswith("HTTP/1.1 200") else "failed"] += 1
        except OSError:
            probe["failed"] += 1
        probe["slowest"] = max(probe["slowest"], time.monotonic() - start)
        time.sleep(0.05)

peak = {"kib": 0}
def sample_peak():
    while not probe_stop.is_set():
        peak["kib"] = max(peak["kib"], rss_kib())
        time.sleep(0.005)

def concurrent(make_request):
    results = [None] * connections
    gate = threading.Barrier(connections)
    def one(i):
        gate.wait()
        try:
            results[i] = exchange(make_request(i))
        except OSError as e:
            results[i] = (f"error {e}", 0.0)
    clients = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    return results

def split_kib():
    with open(f"/proc/{pid}/status") as status:
        kib = dict(line.split()[:2] for line in status if line.startswith(("RssAnon", "RssFile")))
    return f"anon {kib['RssAnon:']} KiB, files {kib['RssFile:']} KiB"

cold_kib = rss_kib()
# The same number of ordinary requests at once first: what any 60 connections cost the loops
# (their first heap and stack pages, buffers the allocator keeps) is part of the start.
ordinary = b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
concurrent(lambda i: ordinary)
time.sleep(1)
start_kib = rss_kib()
print(f"{connections} connections a round, heads of {len(heads[0])} bytes ({fields} fields), {rounds} rounds")
print(f"gateway RSS before any request {cold_kib} KiB; after {connections} ordinary requests at once,"
      f" the start: {start_kib} KiB ({split_kib()})")
threads = [threading.Thread(target=run_probe), threading.Thread(target=sample_peak)]
for t in threads:
    t.start()
worst_ratio = 0.0
for round_ in list(range(1, rounds + 1)) + ["of long fields"]:
    peak["kib"] = 0
    results = concurrent(lambda i: served[0] if round_ == "of long fields" else heads[i % len(heads)])
    round_peak = peak["kib"]
    time.sleep(1)
    after = rss_kib()
    statuses = {}
    for line, _ in results:
        statuses[line] = statuses.get(line, 0) + 1
    slowest = max(t for _, t in results)
    if round_ != "of long fields":
        worst_ratio = max(worst_ratio, after / start_kib)
    print(f"round {round_}: answers {statuses}; slowest answer {slowest * 1000:.1f} ms after its head;"
          f" RSS peak {round_peak} KiB, 1 s later {after} KiB ({after / start_kib:.2f}x the start; {split_kib()})")
probe_stop.set()
for t in threads:
    t.join()
print(f"health probe: {probe['ok']} answered, {probe['failed']} failed, slowest {probe['slowest'] * 1000:.1f} ms")
print(f"RSS one second after a round / start, worst: {worst_ratio:.2f} (goal <= 1.20)")
PY
