#!/usr/bin/env bash
# Does heavy work stall the other connections? wrk fetches a small static file through the
# gateway, first alone, then while two clients search a large knowledge database in a loop and
# a large web hot-fix bundle is applied again and again from a local update host, in rounds of
# one window alone and one loaded, so that a drift of the machine touches both alike; nginx serves
# the same file in windows of its own beside them, as the reference. Prints p50 and p99 of each
# window, the CPU time the hypervisor took meanwhile, and the ratio of the p99s (goal: loaded <=
# 3x alone). Its companion, bench/busy_search.sh, measures a search beside busy loops on every
# core.
# Run by hand (not by ctest): bench/stall.sh [seconds] [items] [bundle_MiB] [load] [rounds]
# load: "both" (default), "search" or "hotfix", to tell the two sources of stalls apart.
# TERNIVALDO_BENCH_LOOPS=<n> sets the gateway's connection loops, as in bench/proxy.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
items=${2:-100000}
bundle_mib=${3:-300}
load=${4:-both}
rounds=${5:-3}
dims=1024
connections=16
threads=2

source bench/release_gateway.sh

# The static folder: a 3 KB file to fetch.
site=$work/site
mkdir -p "$site"
head -c 2304 /dev/urandom | base64 -w 0 >"$site/small.html"
echo '<!doctype html><title>bench</title>' >"$site/index.html"

# The update host: a manifest and a bundle of incompressible bytes, so the archive is as large
# as asked for and every apply downloads, hashes, lists and unpacks all of it.
host=$work/host
mkdir -p "$host" "$work/bundle/assets"
echo '<!doctype html><title>hot-fix</title>' >"$work/bundle/index.html"
cp "$site/small.html" "$work/bundle/small.html"  # served from the hot-fix folder once it is active
head -c $((bundle_mib * 1024 * 1024)) /dev/urandom >"$work/bundle/assets/blob.bin"
tar -C "$work/bundle" -czf "$host/bundle.tgz" index.html small.html assets
bundle_sha=$(sha256sum "$host/bundle.tgz" | cut -d' ' -f1)
serve_folder "$host"
host_port=$served_port
offer_bundle() {  # n: each apply sees a newer bundle, so none is skipped
  printf '{"version":"%s","webBundle":{"version":"%s-web.%s","url":"http://127.0.0.1:%s/bundle.tgz","sha256":"%s"}}' \
    "$app_version" "$app_version" "$1" "$host_port" "$bundle_sha" >"$host/latest.json.tmp"
  mv "$host/latest.json.tmp" "$host/latest.json"
}

db=$work/knowledge.sqlite
run_gateway() {
  start_gateway TERNIVALDO_KNOWLEDGE_DB="$db" TERNIVALDO_STATIC_WEB_DIR="$site" TERNIVALDO_WEB_UPSTREAM= \
    TERNIVALDO_WEB_HOTFIX_DIR="$work/hotfix" TERNIVALDO_UPDATE_MANIFEST_URL="http://127.0.0.1:$host_port/latest.json"
}

# The gateway creates the schema; the items then go in with one transaction, in the rows that
# ingest writes (little-endian float32 vectors).
run_gateway
app_version=$(gateway_version)
offer_bundle 1
stop_gateway
python3 - "$db" "$items" "$dims" <<'PY'
import array, random, sqlite3, sys
db, items, dims = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
words = ["w%d" % i for i in range(3000)]
rows = [array.array("f", (rng.gauss(0, 1) for _ in range(dims))).tobytes() for _ in range(997)]
con = sqlite3.connect(db)
with con:
    for i in range(items):
        text = " ".join(rng.choice(words) for _ in range(110))[:600]
        con.execute("INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
                    "model_version, simulated, created_at) VALUES (?, 's', 'note', ?, 'm', 'v', 0, 1)", (str(i), text))
        con.execute("INSERT OR REPLACE INTO evidence_vectors VALUES (?, ?, ?)", (str(i), dims, rows[i % len(rows)]))
con.close()
PY
sync  # the set-up's gigabyte is on disk before anything is measured, not written back meanwhile
run_gateway

# The share of the CPU time that a hypervisor gave to others while a run lasted: on a virtual
# machine that share, not the gateway, can decide the tail.
cpu_ticks() { head -1 /proc/stat | awk '{ t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9 }'; }
measure() {  # label url: wrk on the static file, its p50 and p99 in ms, and the CPU stolen meanwhile
  local out before after
  before=$(cpu_ticks)
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$2")
  p50[$1]=$(wrk_ms "$out" 50%)
  p99[$1]=$(wrk_ms "$out" 99%)
  after=$(cpu_ticks)
  stolen[$1]=$(awk -v b="$before" -v a="$after" 'BEGIN { split(b, x, " "); split(a, y, " ");
    t = y[1] - x[1]; printf "%.1f", (t > 0 ? 100 * (y[2] - x[2]) / t : 0) }')
}
declare -A p50 p99 stolen
ours=http://127.0.0.1:$gw_port/small.html
wrk -t"$threads" -c"$connections" -d2s "$ours" >/dev/null  # warm-up

# The reference: nginx serves the same file in windows of its own beside the gateway's, under the
# same load, so that what the machine adds to the tail shows apart from what the gateway adds.
ref_port=$(free_port)
reference=http://127.0.0.1:$ref_port/small.html
start_nginx nginx "server { listen 127.0.0.1:$ref_port; root $site; }"
wait_for_answer "$reference" "nginx"
wrk -t"$threads" -c"$connections" -d2s "$reference" >/dev/null

# The load: two search clients on keep-alive connections and hot-fix applies one after the
# other, each offered a newer bundle, until the stop file appears (or a bound, should this
# script die). A stop waits for the search and the apply in flight, so that the next window
# alone finds the gateway quiet.
search_log=$work/searches
stop_file=$work/stop
clients=(1 2)
[[ $load == hotfix ]] && clients=()
load_pids=()
start_load() {  # round
  rm -f "$stop_file"
  local deadline=$((seconds + 300))
  for c in "${clients[@]}"; do
    python3 - "$gw_port" "$dims" "$deadline" "$c$1" "$stop_file" >"$search_log.$c.$1" <<'PY' &
import http.client, json, os, random, sys, time
port, dims, deadline, seed, stop = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(seed)
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
end = time.monotonic() + deadline
done, worst = 0, 0.0
while time.monotonic() < end and not os.path.exists(stop):
    body = json.dumps({"queryText": "w%d w%d" % (rng.randrange(3000), rng.randrange(3000)),
                       "queryVector": [rng.gauss(0, 1) for _ in range(dims)], "topK": 10})
    start = time.monotonic()
    conn.request("POST", "/v1/knowledge/search", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("search answered %d" % answer.status)
    worst = max(worst, time.monotonic() - start)
    done += 1
    print(done, "%.1f" % (worst * 1000), flush=True)
PY
    load_pids+=($!)
  done
  [[ $load == search ]] || (
    end=$((SECONDS + deadline))
    n=$(($1 * 1000))
    while ((SECONDS < end)) && [[ ! -e $stop_file ]]; do
      offer_bundle $n
      curl -fsS -m 120 -X POST "http://127.0.0.1:$gw_port/_core/web-hotfix/apply" >>"$work/applies" || true
      echo >>"$work/applies"
      n=$((n + 1))
    done
  ) &
  load_pids+=($!)
  pids+=("${load_pids[@]}")
  # Both searches answered once (the first waits for the index) before wrk starts; the applies
  # take seconds each and follow one another.
  for _ in $(seq 600); do
    [[ $load == hotfix || (-s $search_log.1.$1 && -s $search_log.2.$1) ]] && break
    sleep 0.1
  done
}
stop_load() {
  touch "$stop_file"
  wait "${load_pids[@]}" || true
  load_pids=()
}

ratio() { echo "scale=2; $1 / $2" | bc; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratios=() quiet_ratios=() ref_ratios=() over_ref=() searches=0
for round in $(seq "$rounds"); do
  measure alone "$ours"
  measure ref_alone "$reference"
  start_load "$round"
  measure loaded "$ours"
  measure ref_loaded "$reference"
  stop_load
  for c in "${clients[@]}"; do searches=$((searches + $(tail -1 "$search_log.$c.$round" | cut -d' ' -f1))); done
  r=$(ratio "${p99[loaded]}" "${p99[alone]}")
  ratios+=("$r")
  quiet=$(awk -v a="${stolen[alone]}" -v l="${stolen[loaded]}" 'BEGIN { print (a < 2 && l < 2) ? "quiet" : "stolen" }')
  [[ $quiet == quiet ]] && quiet_ratios+=("$r")
  ref_ratios+=("$(ratio "${p99[ref_loaded]}" "${p99[ref_alone]}")")
  over_ref+=("$(ratio "${p99[loaded]}" "${p99[ref_loaded]}")")
  for who in "" ref_; do
    name=gateway:
    [[ -n $who ]] && name=nginx:
    printf 'round %d %-8s alone p50 %s p99 %s ms (%s%% stolen), loaded p50 %s p99 %s ms (%s%% stolen)\n' "$round" \
      "$name" "${p50[${who}alone]}" "${p99[${who}alone]}" "${stolen[${who}alone]}" \
      "${p50[${who}loaded]}" "${p99[${who}loaded]}" "${stolen[${who}loaded]}"
  done
done

applied=$(grep -sc '"updated":true' "$work/applies" || true)
applied=${applied:-0}
echo "wrk -t$threads -c$connections -d${seconds}s /small.html on $(nproc) cores, $rounds rounds;" \
  "load ($load): ${#clients[@]} clients searching $items items of $dims dims ($searches searches)," \
  "${bundle_mib} MiB hot-fix applies ($applied finished)"
# A guest that halts an idle vCPU at once waits for the host at every wake-up of a loop; the
# figures of a guest that polls first are not comparable with it.
halt_poll=/sys/module/haltpoll/parameters/guest_halt_poll_ns
[[ -r $halt_poll ]] && echo "guest halt polling before an idle vCPU halts: $(cat "$halt_poll") ns"
for c in "${clients[@]}"; do
  echo "search client $c: $(cat "$search_log.$c".* | cut -d' ' -f2 | sort -n | tail -1) ms worst search"
done
[[ -s $work/applies ]] && echo "last apply answer: $(grep . "$work/applies" | tail -1)"
echo "p99 loaded/alone, median of the rounds: $(printf '%s\n' "${ratios[@]}" | median)  (goal <= 3)," \
  "nginx's $(printf '%s\n' "${ref_ratios[@]}" | median)"
echo "loaded p99 of the gateway over nginx's, median of the rounds: $(printf '%s\n' "${over_ref[@]}" | median)"
echo "the same over the rounds whose two windows lost under 2% of the CPU to the hypervisor:" \
  "$( ((${#quiet_ratios[@]})) && printf '%s\n' "${quiet_ratios[@]}" | median || echo none) (${#quiet_ratios[@]} of $rounds)"
