# Sourced by the websocket benches: a node `ws` echo server and the release gateway in front of
# it as its API upstream. Sets echo_port, gw_port and gw_pid; adds both to `pids`, which the
# sourcing script kills on exit.
start_echo_gateway() {
  export NODE_PATH=$PWD/node_modules
  exec {echo_out}< <(node tests/web/ws_upstream.js)
  pids+=($!)
  local line
  read -r -u "$echo_out" line
  echo_port=${line#port }
  # The echo server reports every connection; keep its pipe drained.
  cat <&"$echo_out" >/dev/null &
  pids+=($!)

  gw_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" HOME="$(mktemp -d)" TERNIVALDO_CORE_PORT="$gw_port" TERNIVALDO_KNOWLEDGE_DB=:memory: \
    TERNIVALDO_API_UPSTREAM="http://127.0.0.1:$echo_port" build/release/bench/bench_gateway &
  gw_pid=$!
  pids+=($gw_pid)
  for _ in $(seq 100); do curl -fso /dev/null --max-time 5 "http://127.0.0.1:$gw_port/_core/health" && return; sleep 0.1; done
  echo "gateway not ready" >&2
  return 1
}
