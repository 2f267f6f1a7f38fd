#!/usr/bin/env bash
# Do the connection loops of the release build stay clear of blocking work, where the dev build's
# check is compiled out? strace follows the release gateway while it serves a capability invoke,
# a hot-fix apply, an installer download and logged requests; the script then counts, per kind of
# thread, the calls that belong off the loops: opening /proc/cpuinfo or a hot-fix version
# marker, sysinfo, creating a folder, writing the request log. Lists any such call that a
# gateway-loop or gateway-accept thread made and exits 1 if there is one.
# Run by hand (not by ctest): bench/loop_syscalls.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/release_gateway.sh

# The update host: a manifest, a web bundle and an installer, served as files.
host=$work/host
mkdir -p "$host" "$work/bundle" "$work/site"
echo '<!doctype html><title>site</title>' >"$work/site/index.html"
echo '<!doctype html><title>hot-fix</title>' >"$work/bundle/index.html"
tar -C "$work/bundle" -czf "$host/bundle.tgz" index.html
head -c 65536 /dev/urandom >"$host/setup.exe"
serve_folder "$host"
host_url=http://127.0.0.1:$served_port
wait_for_answer "$host_url/setup.exe" "the update host"

trace=$work/trace
gw_wrapper=(strace -f -qq -y -o "$trace" -e trace=open,openat,mkdir,mkdirat,write,writev,pwrite64,sysinfo)
start_gateway TERNIVALDO_KNOWLEDGE_DB="$work/k.sqlite" TERNIVALDO_STATIC_WEB_DIR="$work/site" TERNIVALDO_WEB_UPSTREAM= \
  TERNIVALDO_WEB_HOTFIX_DIR="$work/hotfix" TERNIVALDO_UPDATE_MANIFEST_URL="$host_url/latest.json" \
  TERNIVALDO_UPDATE_DOWNLOAD_DIR="$work/downloads/deep" TERNIVALDO_REQUEST_LOG="$work/requests.log" \
  OLLAMA_HOST="$host_url"
gw=http://127.0.0.1:$gw_port
gateway_pid=$(pgrep -P "$gw_pid" -f bench_gateway)

version=$(gateway_version)
printf '{"version":"%s","webBundle":{"version":"%s-web.1","url":"%s/bundle.tgz","sha256":"%s"}}' \
  "$version" "$version" "$host_url" "$(sha256sum "$host/bundle.tgz" | cut -d' ' -f1)" >"$host/latest.json"

post() { curl -sS -o /dev/null -w '%{http_code}' -m 60 -X POST -H 'Content-Type: application/json' -d "$2" "$gw$1"; }
echo "invoke: $(post /v1/capabilities/invoke '{"capability":"chat","executionMode":"local-only","input":{"prompt":"hi"}}')"
echo "hybrid invoke: $(post /v1/capabilities/invoke '{"capability":"chat","executionMode":"hybrid","input":{"prompt":"hi"}}')"
echo "apply: $(curl -fsS -m 60 -X POST "$gw/_core/web-hotfix/apply")"
echo "download: $(post /_core/update-download "{\"url\":\"$host_url/setup.exe\",\"expected_sha256\":\"$(sha256sum "$host/setup.exe" | cut -d' ' -f1)\"}")"
for _ in $(seq 100); do
  curl -fsS "$gw/_core/update-status" | grep -q '"ready"' && break
  sleep 0.1
done
echo "update status: $(curl -fsS "$gw/_core/update-status")"
for _ in $(seq 20); do curl -fsS -o /dev/null "$gw/index.html"; done

# Thread names while the threads live; then a clean stop, so that the log is written out.
declare -A role
for task in /proc/"$gateway_pid"/task/*; do role[${task##*/}]=$(cat "$task/comm"); done
kill "$gateway_pid"
wait "$gw_pid" || true

# One line a kind of call and kind of thread; threads gone before the count (curl's resolver
# threads, say) are "other".
kind() {
  case $1 in
    *'/proc/cpuinfo'*) echo "open /proc/cpuinfo" ;;
    *'.version'*) echo "open or write .version" ;;
    sysinfo*) echo "sysinfo" ;;
    mkdir*) echo "mkdir" ;;
    *'requests.log>'*) echo "write requests.log" ;;
  esac
}
declare -A counts
on_loops=()
while read -r tid call; do
  k=$(kind "$call")
  [[ -n $k ]] || continue
  name=${role[$tid]:-other}
  counts["$k on ${name}"]=$((${counts["$k on ${name}"]:-0} + 1))
  [[ $name == gateway-loop || $name == gateway-accept ]] && on_loops+=("$name $tid: $call")
done < <(grep -E '/proc/cpuinfo|\.version|^[0-9]+ +sysinfo|^[0-9]+ +mkdir|requests\.log>' "$trace" || true)
for key in "${!counts[@]}"; do echo "${counts[$key]} x $key"; done | sort -k3
if ((${#on_loops[@]})); then
  echo "on a loop:"
  printf '  %s\n' "${on_loops[@]}"
  exit 1
fi
echo "on a loop: none"
