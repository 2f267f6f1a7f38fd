#!/usr/bin/env bash
# Does a flood of slow clients keep the gateway from serving? The release gateway runs under a
# lowered descriptor limit while bench/slow_flood.py holds more connections than the limit
# allows, each announcing a 1 MB ingest and sending a byte of it every 30 s, and 20 more that
# send a head a byte every 10 s; beside them it asks for health every 250 ms and searches every
# 2 s. Goal: health answers every time within 1 s, and the searches are served.
# Run by hand (not by ctest): bench/slow_flood.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}

source bench/release_gateway.sh
ulimit -n "$(ulimit -Hn)"  # the flood's own sockets

# descriptor limit, slow bodies: the two floods the gateway once failed under.
for pair in "2048 2100" "1024 1100"; do
  read -r limit bodies <<<"$pair"
  gw_port=
  gw_wrapper=(prlimit "--nofile=$limit:$limit" --)
  start_gateway
  echo "limit $limit, $bodies slow bodies, 20 slow heads, $seconds s: $(python3 bench/slow_flood.py "$gw_port" "$bodies" 20 "$seconds")"
  stop_gateway
done
