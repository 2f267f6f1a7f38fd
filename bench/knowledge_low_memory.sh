#!/usr/bin/env bash
# Does the knowledge store survive a lack of memory? A gateway runs over a database of `items`
# items of 1024 dimensions with its address space capped (a soft `ulimit -v`, as a Windows commit
# limit would cap it), is asked for a search, an ingest, the statistics and the benchmark summary,
# then the cap is lifted (prlimit) and it is asked again. Expected: while memory is short only the
# search fails ("knowledge index out of memory"), and after it every answer is normal.
# Run by hand (not by ctest): bench/knowledge_low_memory.sh [items] [limit_KiB]
set -euo pipefail
cd "$(dirname "$0")/.."
items=${1:-100000}
limit_kib=${2:-800000}
dims=1024

source bench/release_gateway.sh
db=$work/knowledge.sqlite

# The gateway creates the schema (with no cap); the items then go in with one transaction.
start_capped_gateway() {  # soft address-space cap in KiB, or "unlimited"
  local cap=$1
  [[ $cap == unlimited ]] || cap=$((cap * 1024))
  gw_wrapper=(prlimit --as="$cap":)
  start_gateway TERNIVALDO_KNOWLEDGE_DB="$db" TERNIVALDO_WEB_UPSTREAM=
  url=http://127.0.0.1:$gw_port
}
start_capped_gateway unlimited
stop_gateway
python3 - "$db" "$items" "$dims" <<'PY'
import array, random, sqlite3, sys
db, items, dims = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
rows = [array.array("f", (rng.gauss(0, 1) for _ in range(dims))).tobytes() for _ in range(97)]
text = "".join(rng.choice("abcdefghij klmnop") for _ in range(650))
con = sqlite3.connect(db)
with con:
    for i in range(items):
        con.execute("INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, "
                    "model_version, simulated, created_at) VALUES (?, 's', 'note', ?, 'm', 'v', 0, 1)",
                    (str(i), text[i % 50:] + str(i)))
        con.execute("INSERT OR REPLACE INTO evidence_vectors VALUES (?, ?, ?)", (str(i), dims, rows[i % len(rows)]))
con.close()
PY

ask() {
  local json=(-H 'Content-Type: application/json' --max-time 60 -s)
  echo "  search:  $(curl "${json[@]}" -XPOST "$url/v1/knowledge/search" -d '{"queryText":"abc 7"}' | head -c 90)"
  echo "  ingest:  $(curl "${json[@]}" -XPOST "$url/v1/knowledge/ingest" \
    -d '{"id":"late","sourceId":"s","modality":"m","content":"late item"}' | head -c 90)"
  echo "  stats:   $(curl "${json[@]}" "$url/v1/knowledge/stats" | grep -o '"ok":[a-z]*\|"error":"[^"]*"\|"evidenceCount":[0-9]*' | tr '\n' ' ')"
  echo "  summary: $(curl "${json[@]}" "$url/v1/benchmark/summary" | head -c 90)"
}
start_capped_gateway "$limit_kib"
echo "== $items items, address space capped at $limit_kib KiB"
ask
prlimit --pid "$gw_pid" --as=unlimited:
echo "== cap lifted"
ask
