#!/usr/bin/env bash
# Does a search a person waits for keep its pace on a machine that is busy with other work, as a
# desktop is while a local model generates on every core? The knowledge bench at 50k items of
# 1024 dims measures the store's vector search beside a plain single-threaded scalar scan of the
# same data, alone and then with one nice-0 busy loop per core (goal: search/scan <= 1x). Printed
# beside bench/stall.sh, which asks the same of a static GET under searches and a hot-fix.
# Run by hand (not by ctest), alone on the machine, as the busy loops take every core for the
# half minute the loaded queries last: bench/busy_search.sh [items] [busy_loops]
set -euo pipefail
cd "$(dirname "$0")/.."
items=${1:-50000}
loops=${2:-$(nproc)}

cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target bench_knowledge >/dev/null
BENCH_BUSY_LOOPS=$loops BENCH_SKIP_INGEST=1 build/release/bench/bench_knowledge "$items"
