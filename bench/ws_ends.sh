#!/usr/bin/env bash
# Websocket sessions whose peers do not end them politely, against the release gateway, run by
# hand: for each case (see bench/ws_ends.js), SESSIONS sessions whose browsers then leave, with
# the gateway's descriptors and the upstream's connections watched for 5 s afterwards; then
# SESSIONS sessions that stay, and SIGTERM, with the time until the gateway exits and its code.
# Goal: descriptors back to the start, every upstream connection ended, exit 0 within 3 s.
#   bench/ws_ends.sh [sessions] [cases...]
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=${1:-100}
shift || true
cases=("$@")
((${#cases[@]})) || cases=(quiet upstream-close browser-close hold-after-close never-answer declines)

ulimit -n "$(ulimit -Hn)"
source bench/release_gateway.sh

for case in "${cases[@]}"; do
  coproc ends { node bench/ws_ends.js "$case" "$sessions"; }
  pids+=("$ends_PID")
  read -r -u "${ends[0]}" line
  upstream_port=${line#port }
  unset gw_port
  start_gateway TERNIVALDO_API_UPSTREAM="http://127.0.0.1:$upstream_port"
  echo "gateway $gw_port $gw_pid" >&"${ends[1]}"
  read -r -u "${ends[0]}" figures
  echo "$figures"
  read -r -u "${ends[0]}" line  # pinned
  started=$(date +%s%N)
  kill -TERM "$gw_pid"
  code=0
  wait "$gw_pid" || code=$?
  echo "{\"case\":\"$case\",\"sigterm_exit_code\":$code,\"sigterm_ms\":$(( ($(date +%s%N) - started) / 1000000 ))}"
  echo stopped >&"${ends[1]}"
  read -r -u "${ends[0]}" line
  echo "$line"
  wait "$ends_PID" 2>/dev/null || true
done
