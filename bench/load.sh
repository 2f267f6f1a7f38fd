#!/usr/bin/env bash
# Load and soak of the gateway, run by hand: 10,000 keep-alive connections that each send a
# request a second, then 1,000 websocket relays to a local node `ws` echo server that each send
# a message a second. Prints the errors of each phase, the gateway's resident memory before,
# during and after, and whether it still answers. Goal: 0 errors, memory back within 20%.
# More rounds than one show whether memory kept after a round grows with the next (a leak) or
# stays put (what the allocator holds on to).
#   bench/load.sh [seconds per phase] [http connections] [websocket relays] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
http_connections=${2:-10000}
ws_relays=${3:-1000}
rounds=${4:-1}

# Every connection is a descriptor on both sides, each process under its own limit.
ulimit -n "$(ulimit -Hn)"

source bench/release_gateway.sh
source bench/echo_gateway.sh
start_echo_gateway
health() { curl -fso /dev/null --max-time 5 "http://127.0.0.1:$gw_port/_core/health"; }

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$gw_pid/status"; }
# Heap and stacks apart from the program's files (code first run during the load shows there).
rss_split() { awk '/^RssAnon/ {a=$2} /^RssFile/ {f=$2} END {printf "anon %s KiB, files %s KiB", a, f}' "/proc/$gw_pid/status"; }
peak=0

# Runs one phase while sampling memory every second; prints the client's summary.
phase() {
  local name=$1; shift
  node bench/load_client.js "$@" >"$work/$name.json" &
  local client=$!
  pids+=($client)
  local high=0 r
  while kill -0 "$client" 2>/dev/null; do
    r=$(rss_kib)
    if (( r > high )); then high=$r; fi
    sleep 1
  done
  if (( high > peak )); then peak=$high; fi
  wait "$client"
  cat "$work/$name.json" >>"$work/all.jsonl"
  echo "$name: $(cat "$work/$name.json")"
  echo "$name: gateway RSS peak ${high} KiB, still answering: $(health && echo yes || echo no)"
}

health
before=$(rss_kib)
before_split=$(rss_split)
echo "gateway RSS before: ${before} KiB (${before_split}), open descriptors $(ls "/proc/$gw_pid/fd" | wc -l)"
for round in $(seq "$rounds"); do
  phase http http "$gw_port" "$http_connections" "$seconds"
  phase ws ws "ws://127.0.0.1:$gw_port/ws/load" "$ws_relays" "$seconds"
  # Closed connections hand their memory back as their last handlers run: give it a moment.
  sleep 3
  echo "round $round: gateway RSS after $(rss_kib) KiB ($(rss_split)), open descriptors $(ls "/proc/$gw_pid/fd" | wc -l)"
done
health && answers=yes || answers=no
after=$(rss_kib)
errors=$(python3 -c 'import json,sys; print(sum(json.loads(l)["errors"] for l in sys.stdin))' <"$work/all.jsonl")
echo "gateway RSS before ${before} KiB, peak ${peak} KiB, after ${after} KiB" \
     "(after/before $(echo "scale=3; $after / $before" | bc)); before: ${before_split}; after: $(rss_split)"
echo "errors ${errors}; still answering: ${answers}"
