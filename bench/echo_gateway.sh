# shellcheck shell=bash
# Sourced, after bench/release_gateway.sh, by the websocket benches: a node `ws` echo server and
# the release gateway in front of it as its API upstream. Sets echo_port, gw_port and gw_pid;
# adds both to `pids`, which release_gateway.sh kills on exit.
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
  start_gateway TERNIVALDO_API_UPSTREAM="http://127.0.0.1:$echo_port"
}
