#!/usr/bin/env bash
# Does the knowledge store keep answering while another program writes the same file, and is
# the first search after a start on busy cores answered in time? The release gateway over a
# file database, with python3's sqlite3 module as the other program:
#   race    2,000 items of 256 dims, the gateway on one CPU, 12 clients searching on kept
#           connections for 15 s while the other program commits a benchmark_runs row every
#           5 ms (goal: no failed search);
#   first   40,000 items of 1024 dims, the first search after a start (from the start and from
#           the search's sending), quiet and with a nice-0 busy loop on each of the gateway's
#           two CPUs, in rounds (goal: busy <= 2x quiet);
#   writes  20 ingests at once while the other program holds the write lock (goal: each answers
#           "database is locked" within its own 5 s, plus the 5 s of the one running: 10 s).
# Run by hand (not by ctest), on a machine with 4 CPUs or more; the gateway's CPUs are the last
# ones this shell may use, the clients' the others:
#   bench/knowledge_contention.sh [race|first|writes|all] [race_seconds] [first_rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
race_seconds=${2:-15}
first_rounds=${3:-3}

source bench/release_gateway.sh
driver=bench/knowledge_contention.py
read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
((${#cpus[@]} >= 4)) || { echo "needs 4 CPUs or more" >&2; exit 1; }
last=$((${#cpus[@]} - 1))
client_cpus=$(IFS=,; echo "${cpus[*]:0:$((last - 1))}")

# A file database with the schema the gateway creates and `items` items of `dims` dims.
make_db() {  # path, items, dims
  start_gateway TERNIVALDO_KNOWLEDGE_DB="$1" TERNIVALDO_WEB_UPSTREAM=
  stop_gateway
  unset gw_port
  python3 "$driver" fill "$1" "$2" "$3"
}

if [[ $what == race || $what == all ]]; then
  db=$work/race.sqlite
  make_db "$db" 2000 256
  gw_wrapper=(taskset -c "${cpus[$last]}")
  start_gateway TERNIVALDO_KNOWLEDGE_DB="$db" TERNIVALDO_WEB_UPSTREAM=
  gw_wrapper=()
  echo "== race: 12 searchers, the gateway on CPU ${cpus[$last]}, a commit every 5 ms, $race_seconds s"
  taskset -c "$client_cpus" python3 "$driver" race "$gw_port" "$db" "$race_seconds" 256
  stop_gateway
  unset gw_port
fi

if [[ $what == first || $what == all ]]; then
  db=$work/first.sqlite
  make_db "$db" 40000 1024
  sync
  echo "== first search after a start: 40,000 items of 1024 dims, the gateway on CPUs ${cpus[$((last - 1))]},${cpus[$last]}"
  taskset -c "$client_cpus" python3 "$driver" first "$PWD/build/release/bench/bench_gateway" "$db" "$work" \
    "${cpus[$((last - 1))]},${cpus[$last]}" "$first_rounds" 1024
fi

if [[ $what == writes || $what == all ]]; then
  db=$work/writes.sqlite
  make_db "$db" 100 16
  start_gateway TERNIVALDO_KNOWLEDGE_DB="$db" TERNIVALDO_WEB_UPSTREAM=
  echo "== writes: 20 ingests at once behind another program's write lock"
  python3 "$driver" writes "$gw_port" "$db" 20
  stop_gateway
fi
