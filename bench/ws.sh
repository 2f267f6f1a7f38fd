#!/usr/bin/env bash
# Websocket messages/s through our gateway vs directly to the same node `ws` echo server,
# measured one after the other in one run. Run by hand: bench/ws.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
connections=${2:-32}

source bench/release_gateway.sh
source bench/echo_gateway.sh
start_echo_gateway

direct=$(node bench/ws_client.js "ws://127.0.0.1:$echo_port/ws/bench" "$seconds" "$connections" | awk '{print $1}')
ours=$(node bench/ws_client.js "ws://127.0.0.1:$gw_port/ws/bench" "$seconds" "$connections" | awk '{print $1}')
echo "direct  $direct messages/s"
echo "gateway $ours messages/s"
echo "ratio gateway/direct $(echo "scale=3; $ours / $direct" | bc)"
