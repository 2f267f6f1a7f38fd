# shellcheck shell=bash
# Sourced by the gateway benches from the repository's top folder: builds the release gateway,
# makes a scratch folder `work` and a list `pids` of the processes the bench starts, both
# cleared on exit, and gives the helpers that start the gateway and wait for its peers.
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target bench_gateway >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for_answer() {  # url, what it is: returns once the url answers with a success, fails after 30 s
  for _ in $(seq 300); do curl -fso /dev/null --max-time 5 "$1" && return; sleep 0.1; done
  echo "$2 did not start" >&2
  return 1
}

# Starts the release gateway with nothing of this shell's environment but PATH, the knowledge
# database in memory, TERNIVALDO_BENCH_LOOPS and TERNIVALDO_BENCH_PER_LOOP when they are set (the
# number of connection loops, the connections each takes before the next) and the given
# NAME=value settings (which may override those), on gw_port (a free one unless set);
# sets gw_port and gw_pid and returns once it answers. A command in the array gw_wrapper
# (strace, say) runs the gateway; gw_pid is then the wrapper's, unless the wrapper execs it.
start_gateway() {
  gw_port=${gw_port:-$(free_port)}
  env -i PATH="$PATH" HOME="$work" TERNIVALDO_CORE_PORT="$gw_port" TERNIVALDO_KNOWLEDGE_DB=:memory: \
    ${TERNIVALDO_BENCH_LOOPS:+TERNIVALDO_BENCH_LOOPS=$TERNIVALDO_BENCH_LOOPS} \
    ${TERNIVALDO_BENCH_PER_LOOP:+TERNIVALDO_BENCH_PER_LOOP=$TERNIVALDO_BENCH_PER_LOOP} "$@" \
    ${gw_wrapper[@]+"${gw_wrapper[@]}"} build/release/bench/bench_gateway &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for_answer "http://127.0.0.1:$gw_port/_core/health" "the gateway"
}

stop_gateway() { kill "$gw_pid"; wait "$gw_pid" || true; }

# The version the running gateway reports, as a manifest names it.
gateway_version() {
  curl -fsS "http://127.0.0.1:$gw_port/_core/health" | python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])'
}

# Serves the files of a folder over HTTP on a free port, which it puts in `served_port`.
serve_folder() {
  served_port=$(free_port)
  (cd "$1" && exec python3 -m http.server --bind 127.0.0.1 "$served_port" >/dev/null 2>&1) &
  pids+=($!)
}

# Starts nginx tuned as a reference server (every core, keep-alive without end, sendfile, no
# access log) with the given text inside its http block, in the folder $work/<name>.
start_nginx() {  # name, http block text
  local dir=$work/$1
  mkdir -p "$dir"
  chmod 755 "$work"  # nginx workers run as another user
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fcgi; uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  $2
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  pids+=($!)
}

# One percentile ("50%", "99%") of what `wrk --latency` printed, in milliseconds (wrk writes
# "812.00us", "1.20ms" or "2.00s").
wrk_ms() {  # wrk's output, percentile
  awk -v p="$2" '$1 == p { v = $2; u = v; gsub(/[0-9.]/, "", u); n = v + 0;
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; printf "%.3f", n }' <<<"$1"
}
