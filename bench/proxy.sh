#!/usr/bin/env bash
# Reverse proxy and static serving, side by side in one run, on loopback with wrk:
#   (a) nginx serving the folder directly (the upstream),
#   (b) nginx as a tuned reverse proxy to (a),
#   (c) our gateway as the reverse proxy to (a),
#   and static serving of the same folder by nginx and by our gateway.
# Prints requests/s, p50 and p99 latency, peak RSS, and the ratios ours/nginx, ours/direct, at
# each count of connections: a few busy ones (each of our loops then serves several) and many.
# Run by hand (not by ctest): bench/proxy.sh [seconds] [connection counts] [path]
# TERNIVALDO_BENCH_LOOPS=<n> sets our connection loops (0: one shared io_context),
# TERNIVALDO_BENCH_PER_LOOP=<n> the connections each loop takes before the next serves.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connection_counts=${2:-"16 64"}
path=${3:-/small.html}
threads=4

source bench/release_gateway.sh

site=$work/site
mkdir -p "$site"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 >"$site/small.html"
head -c $((64 * 1024)) /dev/urandom >"$site/medium.bin"
head -c $((1024 * 1024)) /dev/urandom >"$site/large.bin"
echo '<!doctype html><title>bench</title>' >"$site/index.html"

direct_port=$(free_port)
proxy_port=$(free_port)
start_nginx direct "server { listen 127.0.0.1:$direct_port; root $site; }"
start_nginx proxy "upstream up { server 127.0.0.1:$direct_port; keepalive 128; }
  server { listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection \"\";
                 proxy_buffering off; } }"
wait_for_answer "http://127.0.0.1:$direct_port$path" "nginx"
wait_for_answer "http://127.0.0.1:$proxy_port$path" "nginx as a proxy"

start_gateway TERNIVALDO_WEB_UPSTREAM="http://127.0.0.1:$direct_port"
ours_port=$gw_port ours_pid=$gw_pid
gw_port=
start_gateway TERNIVALDO_STATIC_WEB_DIR="$site" TERNIVALDO_WEB_UPSTREAM=
static_port=$gw_port static_pid=$gw_pid

# Peak resident memory (VmHWM) of a process and its children, in MiB.
peak_rss() {
  local total=0 kb
  for p in "$@" $(pgrep -P "$1" || true); do
    kb=$(awk '/VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "scale=1; $total / 1024" | bc
}
nginx_pid() { cat "$work/$1/nginx.pid"; }

declare -A rps p50 p99
measure() {  # label port connections
  local out
  out=$(wrk -t"$threads" -c"$3" -d"${seconds}s" --latency "http://127.0.0.1:$2$path")
  rps[$1]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50[$1]=$(wrk_ms "$out" 50%)
  p99[$1]=$(wrk_ms "$out" 99%)
}
row() { printf '%-14s %12s %10s %10s %10s\n' "$1" "${rps[$1]}" "${p50[$1]}" "${p99[$1]}" "$2"; }
ratio() { echo "scale=3; $1 / $2" | bc; }

for connections in $connection_counts; do
  measure direct "$direct_port" "$connections"
  measure nginx_proxy "$proxy_port" "$connections"
  measure ours_proxy "$ours_port" "$connections"
  measure nginx_static "$direct_port" "$connections"
  measure ours_static "$static_port" "$connections"

  echo "wrk -t$threads -c$connections -d${seconds}s $path on $(nproc) cores"
  printf '%-14s %12s %10s %10s %10s\n' target req/s p50_ms p99_ms rss_MiB
  row direct "$(peak_rss "$(nginx_pid direct)")"
  row nginx_proxy "$(peak_rss "$(nginx_pid proxy)")"
  row ours_proxy "$(peak_rss "$ours_pid")"
  row nginx_static "$(peak_rss "$(nginx_pid direct)")"
  row ours_static "$(peak_rss "$static_pid")"
  echo "proxy  req/s ours/nginx  $(ratio "${rps[ours_proxy]}" "${rps[nginx_proxy]}")"
  echo "proxy  req/s ours/direct $(ratio "${rps[ours_proxy]}" "${rps[direct]}")"
  echo "proxy  p99   ours/nginx  $(ratio "${p99[ours_proxy]}" "${p99[nginx_proxy]}")"
  echo "static req/s ours/nginx  $(ratio "${rps[ours_static]}" "${rps[nginx_static]}")"
  echo "static p99   ours/nginx  $(ratio "${p99[ours_static]}" "${p99[nginx_static]}")"
  echo
done
