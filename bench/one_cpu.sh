#!/usr/bin/env bash
# The gateway on one CPU, as a container or a sandboxed desktop may run it: pinned to one CPU
# (taskset -c 0), then in a cgroup whose quota is one CPU's time (cpu.max "100000 100000" on
# cgroup v2, cpu.cfs_quota_us on v1 where the cpu controller is there; needs root, else the quota
# rounds are left out). In each, wrk -t1 -c8 fetches /_core/health from the other CPUs, with
# the gateway's own counts, with one loop (the reference) and with the loops the gateway would
# start for every CPU of the machine, and prints the threads each started, p50, p99 and the
# ratio of the p99s to one loop's (goal for the gateway's own: <= 2).
# Run by hand (not by ctest): bench/one_cpu.sh [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${2:-2}

source bench/release_gateway.sh

# A child group with one CPU's time in each period, where this machine lets us make one.
cgroup=
make_cgroup() {
  local v2=/sys/fs/cgroup v1=/sys/fs/cgroup/cpu
  [[ -d /sys/fs/cgroup/unified ]] && v2=/sys/fs/cgroup/unified
  if grep -qw cpu "$v2/cgroup.controllers" 2>/dev/null && grep -qw cpu "$v2/cgroup.subtree_control" 2>/dev/null &&
    mkdir "$v2/ternivaldo-one-cpu-$$" 2>/dev/null; then
    cgroup=$v2/ternivaldo-one-cpu-$$
    echo "100000 100000" >"$cgroup/cpu.max"
    echo "cgroup v2: $cgroup, cpu.max $(cat "$cgroup/cpu.max")"
  elif [[ -f $v1/cpu.cfs_quota_us ]] && mkdir "$v1/ternivaldo-one-cpu-$$" 2>/dev/null; then
    cgroup=$v1/ternivaldo-one-cpu-$$
    echo 100000 >"$cgroup/cpu.cfs_period_us"
    echo 100000 >"$cgroup/cpu.cfs_quota_us"
    echo "cgroup v1 (no cpu controller on v2 here): $cgroup, quota $(cat "$cgroup/cpu.cfs_quota_us")" \
      "of $(cat "$cgroup/cpu.cfs_period_us") us"
  else
    echo "no cgroup with a CPU quota can be made here: the quota rounds are left out"
  fi
}
remove_cgroup() { [[ -n $cgroup ]] && rmdir "$cgroup" 2>/dev/null || true; }
trap 'cleanup; remove_cgroup' EXIT
make_cgroup

others=1-$(($(nproc) - 1))
((($(nproc)) > 1)) || others=0
# What the gateway would run if it counted the machine's CPUs instead of the ones it may use.
machine_loops=$(($(nproc) / 2 + 1))
declare -A p50 p99 threads
measure() {  # label: starts the gateway through gw_wrapper, fetches, stops it
  local out pid
  start_gateway
  pid=$(pgrep -P "$gw_pid" -f bench_gateway || echo "$gw_pid")
  threads[$1]="$(grep -c gateway-loop /proc/"$pid"/task/*/comm | awk -F: '{ n += $2 } END { print n }') loops"
  threads[$1]+=", $(grep -c blocking-pool /proc/"$pid"/task/*/comm | awk -F: '{ n += $2 } END { print n }') pool"
  threads[$1]+=", $(grep -c pool-background /proc/"$pid"/task/*/comm | awk -F: '{ n += $2 } END { print n }') background"
  # The start's own work (the hardware probe) is over before the window opens.
  taskset -c "$others" wrk -t1 -c8 -d2s "http://127.0.0.1:$gw_port/_core/health" >/dev/null
  out=$(taskset -c "$others" wrk -t1 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$gw_port/_core/health")
  p50[$1]=$(wrk_ms "$out" 50%)
  p99[$1]=$(wrk_ms "$out" 99%)
  stop_gateway
  gw_port=
}
ratio() { echo "scale=3; $1 / $2" | bc; }

echo "wrk -t1 -c8 -d${seconds}s /_core/health on $(nproc) cores, $rounds rounds"
for round in $(seq "$rounds"); do
  modes=(taskset)
  [[ -n $cgroup ]] && modes+=(quota)
  for mode in "${modes[@]}"; do
    if [[ $mode == taskset ]]; then
      gw_wrapper=(taskset -c 0)
    else
      # The wrapper moves itself into the group, then becomes the gateway.
      gw_wrapper=(sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cgroup")
    fi
    measure own
    TERNIVALDO_BENCH_LOOPS=1 measure one
    TERNIVALDO_BENCH_LOOPS=$machine_loops measure machine
    for who in own one machine; do
      printf 'round %d %-8s %-8s (%s): p50 %s p99 %s ms\n' "$round" "$mode" "$who" "${threads[$who]}" "${p50[$who]}" \
        "${p99[$who]}"
    done
    echo "round $round $mode: p99 over one loop's: the gateway's own $(ratio "${p99[own]}" "${p99[one]}") (goal <= 2)," \
      "for the whole machine's CPUs $(ratio "${p99[machine]}" "${p99[one]}")"
  done
done
