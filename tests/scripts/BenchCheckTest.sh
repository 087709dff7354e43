#!/usr/bin/env bash
# scripts/bench-check.sh on a build of stand-in benchmarks (shell scripts that print the lines real
# ones print): its table and its status for goals met, NOT met, a benchmark that fails or hangs and one
# that prints no verdict. Seconds, no compiler.
#   BenchCheckTest.sh BENCH_CHECK_SH
set -u
strCheck=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/bench-check-test.XXXXXX") || exit 1
trap 'rm -rf -- "$T"' EXIT
nFailed=0
Fail() { echo "FAILED: $*" >&2; nFailed=$((nFailed + 1)); }

B="$T/build"
mkdir -p "$B/bench"
# A stand-in benchmark NAME printing TEXT (printf's format) and ending with STATUS.
Bench() {
    printf '#!/bin/sh\nprintf %q\nexit %d\n' "$2" "${3:-0}" >"$B/bench/$1"
    chmod +x "$B/bench/$1"
}
Bench bench_met 'AesEncrypt 900 MB/s, fastest path 1000 MB/s (90 %%); goal: at least 80 %% of the fastest path: met\npeak RSS 20.1 MB   goal: under 32 MB: met\n'
Bench bench_notmet 'steady (after the first 5 s)       0.10%%              0.20%%        1.70%%   goal: program under 1 %%: NOT met\n'
Bench bench_silent 'rate 5 MB/s\n'
Bench bench_fails 'AesEncrypt 900 MB/s; goal: at least 80 %%: met\n' 3
Bench bench_hangs 'started\n'
printf 'exec sleep 600\n' >>"$B/bench/bench_hangs"
sed -i '/^exit/d' "$B/bench/bench_hangs"

# Runs bench-check.sh; its status and output in nRet and strOut.
Check() {
    BENCH_CHECK_TIMEOUT=2 "$strCheck" "$B" "$@" >"$T/out" 2>&1
    nRet=$?
    strOut=$(cat "$T/out")
}
# A row of the table: benchmark, then the verdict at the line's end.
Row() { grep -E "^$1 .* $2\$" <<<"$strOut" >/dev/null || Fail "no row '$1 ... $2' in:"$'\n'"$strOut"; }

# Every goal met: one row per goal, status 0.
Check bench_met
Row bench_met met
[ "$(grep -c '^bench_met ' <<<"$strOut")" -eq 2 ] || Fail "met: not one row per goal: $strOut"
[ "$nRet" -eq 0 ] || Fail "met: status $nRet"

# A goal NOT met is said so, never read as met, and ends the check with 1.
Check bench_met bench_notmet
Row bench_notmet "NOT met"
grep -E '^bench_notmet .* met$' <<<"$strOut" | grep -v 'NOT met$' >/dev/null && Fail "NOT met read as met: $strOut"
grep -q '^3 goals, 2 met, 1 NOT met' <<<"$strOut" || Fail "NOT met: summary: $strOut"
[ "$nRet" -eq 1 ] || Fail "NOT met: status $nRet"

# A benchmark that prints no verdict, fails or hangs past its bound judges nothing: 1.
for strCase in "bench_silent NO VERDICT" "bench_fails FAILED" "bench_hangs FAILED"; do
    strName=${strCase%% *}
    Check bench_met "$strName"
    Row "$strName" "${strCase#* }"
    [ "$nRet" -eq 1 ] || Fail "$strName: status $nRet"
done
grep -q '^bench_hangs *hung past its bound' <<<"$strOut" || Fail "hang: not said: $strOut"

# A wrong command line: 2.
Check_NoBuild() {
    "$strCheck" "$T/none" >/dev/null 2>&1
    [ $? -eq 2 ] || Fail "no build directory: status not 2"
}
Check_NoBuild

[ "$nFailed" -eq 0 ] && echo "all passed"
[ "$nFailed" -eq 0 ]
