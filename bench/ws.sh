#!/usr/bin/env bash
# Websocket messages/s through our gateway vs directly to the same node `ws` echo server,
# measured one after the other in one run. Run by hand: bench/ws.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
connections=${2:-32}

cmake --preset release >/dev/null
cmake --build --preset release --target bench_gateway >/dev/null

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
export NODE_PATH=$PWD/node_modules

exec {echo_out}< <(node tests/web/ws_upstream.js)
pids+=($!)
read -r -u "$echo_out" line
echo_port=${line#port }
gw_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$(mktemp -d)" TERNIVALDO_CORE_PORT="$gw_port" TERNIVALDO_KNOWLEDGE_DB=:memory: \
  TERNIVALDO_API_UPSTREAM="http://127.0.0.1:$echo_port" build/release/bench/bench_gateway &
pids+=($!)
for _ in $(seq 100); do curl -fso /dev/null "http://127.0.0.1:$gw_port/_core/health" && break; sleep 0.1; done

direct=$(node bench/ws_client.js "ws://127.0.0.1:$echo_port/ws/bench" "$seconds" "$connections" | awk '{print $1}')
ours=$(node bench/ws_client.js "ws://127.0.0.1:$gw_port/ws/bench" "$seconds" "$connections" | awk '{print $1}')
echo "direct  $direct messages/s"
echo "gateway $ours messages/s"
echo "ratio gateway/direct $(echo "scale=3; $ours / $direct" | bc)"
