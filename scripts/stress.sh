#!/usr/bin/env bash
# The whole suite of a built tree with the machine's cores twice oversubscribed: 2 x N busy loops
# run beside `ctest -j N` and are ended with it, whatever its result.
# Usage: scripts/stress.sh BUILD_DIR [N]
set -uo pipefail
build=${1:?usage: stress.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
[ -f "$build/CTestTestfile.cmake" ] || { echo "stress: $build is no built tree with tests" >&2; exit 2; }

busy=()
stop_busy() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for _ in $(seq $((2 * jobs))); do
  ( while :; do :; done ) &
  busy+=($!)
done
echo "== stress: ${#busy[@]} busy loops beside ctest -j $jobs"
start=$(date +%s)
(cd "$build" && ctest --output-on-failure -j "$jobs")
status=$?
echo "== stress: ctest ended with status $status after $(( $(date +%s) - start )) s"
exit "$status"
