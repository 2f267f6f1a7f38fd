#!/usr/bin/env bash
# Does heavy work stall the other connections? wrk fetches a small static file through the
# gateway, first alone, then while two clients search a large knowledge database in a loop and
# a large web hot-fix bundle is applied again and again from a local update host. Prints p50 and
# p99 of both runs and the ratios loaded/alone (goal: p99 loaded <= 3x p99 alone). Its companion,
# bench/busy_search.sh, measures a search beside busy loops on every core.
# Run by hand (not by ctest): bench/stall.sh [seconds] [items] [bundle_MiB] [load]
# load: "both" (default), "search" or "hotfix", to tell the two sources of stalls apart.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
items=${2:-100000}
bundle_mib=${3:-300}
load=${4:-both}
dims=1024
connections=16
threads=2

source bench/release_gateway.sh

to_ms() { awk -v v="$1" 'BEGIN { u = v; gsub(/[0-9.]/, "", u); n = v + 0;
  if (u == "us") n /= 1000; else if (u == "s") n *= 1000; printf "%.3f", n }'; }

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
host_port=$(free_port)
(cd "$host" && exec python3 -m http.server --bind 127.0.0.1 "$host_port" >/dev/null 2>&1) &
pids+=($!)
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
app_version=$(curl -fsS "http://127.0.0.1:$gw_port/_core/health" | python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])')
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
run_gateway

measure() {  # label: wrk alone on the static file, its p50 and p99 in ms
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$gw_port/small.html")
  p50[$1]=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99[$1]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  p99[$1]=$(to_ms "${p99[$1]}")
}
declare -A p50 p99
measure alone

# Two search clients on keep-alive connections, each bounded in time; they stop by themselves.
deadline=$((seconds + 120))
search_log=$work/searches
clients=(1 2)
[[ $load == hotfix ]] && clients=()
for c in "${clients[@]}"; do
  python3 - "$gw_port" "$dims" "$deadline" "$c" >"$search_log.$c" <<'PY' &
import http.client, json, random, sys, time
port, dims, deadline, seed = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
end = time.monotonic() + deadline
done, worst = 0, 0.0
while time.monotonic() < end:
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
  pids+=($!)
done
# Hot-fix applies one after the other, each offered a newer bundle; bounded like the searches.
[[ $load == search ]] || (
  end=$((SECONDS + deadline))
  n=1
  while ((SECONDS < end)); do
    offer_bundle $n
    curl -fsS -m 120 -X POST "http://127.0.0.1:$gw_port/_core/web-hotfix/apply" >>"$work/applies"
    echo >>"$work/applies"
    n=$((n + 1))
  done
) &
pids+=($!)
# Both searches answered once (the first waits for the index) before wrk starts; the applies
# take seconds each and follow one another.
for _ in $(seq 600); do
  [[ $load == hotfix || (-s $search_log.1 && -s $search_log.2) ]] && break
  sleep 0.1
done
measure loaded

searches=0
for c in "${clients[@]}"; do searches=$((searches + $(tail -1 "$search_log.$c" | cut -d' ' -f1))); done
applied=$(grep -sc '"updated":true' "$work/applies" || true)
applied=${applied:-0}
echo "wrk -t$threads -c$connections -d${seconds}s /small.html on $(nproc) cores;" \
  "load ($load): ${#clients[@]} clients searching $items items of $dims dims ($searches searches)," \
  "${bundle_mib} MiB hot-fix applies ($applied finished)"
for c in "${clients[@]}"; do echo "search client $c: $(tail -1 "$search_log.$c" | cut -d' ' -f2) ms worst search"; done
[[ -s $work/applies ]] && echo "last apply answer: $(grep . "$work/applies" | tail -1)"
printf '%-8s %10s %10s\n' run p50_ms p99_ms
printf '%-8s %10s %10s\n' alone "${p50[alone]}" "${p99[alone]}"
printf '%-8s %10s %10s\n' loaded "${p50[loaded]}" "${p99[loaded]}"
ratio() { echo "scale=2; $1 / $2" | bc; }
echo "p50 loaded/alone $(ratio "${p50[loaded]}" "${p50[alone]}")"
echo "p99 loaded/alone $(ratio "${p99[loaded]}" "${p99[alone]}")  (goal <= 3)"
