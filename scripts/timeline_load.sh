#!/usr/bin/env bash
# Timeline runs under load: the simulated firmware writes die 0's CMCU trace ring at RATE bytes per
# second (filler records beside its models) while the VDSP cores of both dies and die 1's CMCU write
# their usual workload, and `qkprofiler_test --json --loop LOOPS,1000 timeline` runs beside 2 x nproc
# busy loops. Prints each run's exit status; the script fails when a run ended otherwise than 0.
# LOAD "same" runs the busy loops in this session, whose scheduling group the timeline command shares;
# "own" gives each loop a session of its own, as load from other users' sessions comes.
# Usage: scripts/timeline_load.sh BUILD_DIR [RUNS] [LOOPS] [RATE] [LOAD]
set -uo pipefail
build=${1:?usage: timeline_load.sh BUILD_DIR [RUNS] [LOOPS] [RATE] [LOAD]}
runs=${2:-3}
loops=${3:-10}
rate=${4:-10000000}
load=${5:-same}
case $load in same|own) ;; *) echo "timeline_load: LOAD is same or own" >&2; exit 2 ;; esac
qksim=$build/sim/qksim
profiler=$build/tests/qkprofiler_test
[ -x "$qksim" ] && [ -x "$profiler" ] || { echo "timeline_load: build qksim_tool and qkprofiler_test in $build" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/timeline-load-XXXXXX")
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

failed=0
for run in $(seq "$runs"); do
  host=$work/host$run
  "$qksim" create "$host" --preset kw100 >/dev/null || exit 1
  env=(QKTOOLS_SIM="$host" QKPROFILER_TEST_LOCK="$work/lock$run" QKPROFILER_TEST_RESULT="$work/result$run/")
  env "${env[@]}" "$profiler" enable timeline >/dev/null || exit 1
  "$qksim" trace "$host" --cores 24-27 --period-ms 5 & pids+=($!)
  "$qksim" trace "$host" --die 1 --cores 28 --period-ms 5 & pids+=($!)
  "$qksim" trace "$host" --die 0 --cores 28 --period-ms 5 --rate "$rate" & pids+=($!)
  for _ in $(seq $((2 * $(nproc)))); do
    if [ "$load" = own ]; then
      python3 -c 'import os
os.setsid()
while True: pass' & pids+=($!)
    else
      ( while :; do :; done ) & pids+=($!)
    fi
  done
  start=$(date +%s.%N)
  env "${env[@]}" "$profiler" --json --loop "$loops,1000" timeline >"$work/out$run" 2>"$work/err$run"
  status=$?
  end=$(date +%s.%N)
  stop_all
  bytes=$(wc -c <"$host/mem/die0.trace28.journal" 2>/dev/null || echo 0)
  printf 'run %d: status %d, %.1f s, die 0 CMCU wrote %.1f MB (%.2f MB/s)\n' "$run" "$status" \
    "$(echo "$end - $start" | bc)" "$(echo "$bytes / 1000000" | bc -l)" "$(echo "$bytes / ($end - $start) / 1000000" | bc -l)"
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -v '^ *$' "$work/err$run" | tail -n 5
  fi
  rm -rf "$host"
done
exit "$failed"
