#!/usr/bin/env bash
# Start-up cost of the gateway with an empty knowledge database: the time from starting
# bench_gateway to its first /_core/health answer, and its resident memory once idle.
# Prints the median and the worst of several starts.
# Run by hand (not by ctest): bench/startup.sh [starts] [gateway binary]
set -euo pipefail
cd "$(dirname "$0")/.."
starts=${1:-20}
binary=${2:-build/release/bench/bench_gateway}
if [[ $# -lt 2 ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target bench_gateway >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$binary" "$starts" "$work" <<'PY'
import os, socket, statistics, subprocess, sys, time
binary, starts, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def health(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

first_ms, rss = [], []
for n in range(starts):
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": work, "TERNIVALDO_CORE_PORT": str(port),
           "TERNIVALDO_KNOWLEDGE_DB": os.path.join(work, "k%d.sqlite" % n), "TERNIVALDO_WEB_UPSTREAM": ""}
    start = time.monotonic()
    child = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = start + 10
        while not health(port):
            if time.monotonic() > deadline or child.poll() is not None:
                sys.exit("bench_gateway did not answer")
        first_ms.append((time.monotonic() - start) * 1000)
        time.sleep(1)  # idle: whatever the start left running has settled
        rss.append(rss_kib(child.pid) / 1024)
    finally:
        child.terminate()
        child.wait(timeout=10)

print("%d starts of %s, empty knowledge database" % (starts, binary))
print("start to first health  median %.1f ms   worst %.1f ms" % (statistics.median(first_ms), max(first_ms)))
print("idle RSS               median %.1f MiB  worst %.1f MiB" % (statistics.median(rss), max(rss)))
PY
