#!/usr/bin/env bash
# Runs every benchmark of a build in its short form and judges it by the goals it prints: one table
# of every goal (figure, goal, verdict) at the end. `make bench-check` runs it on the optimised
# build; it is not part of CI (a slow or loaded machine fails no check), and is run before a change
# that may cost time or memory lands.
#   scripts/bench-check.sh BUILD_DIR [NAME...]   (NAME: bench_aes ...; default every benchmark)
# Each benchmark's whole output goes to BUILD_DIR/bench-check/NAME.log. A benchmark says a verdict
# per goal on a line of its own ("... goal ...: met" or "NOT met"; "not measured" where the run
# cannot measure it); every such line is a row.
# Status: 0 when every goal is met, 1 when one is NOT met or a benchmark failed, hung (its bound,
# BENCH_CHECK_TIMEOUT seconds, default 900) or printed no verdict, 2 for a wrong command line.
set -u
set -o pipefail

if [ $# -lt 1 ] || [ ! -d "$1/bench" ]; then
    echo "usage: scripts/bench-check.sh BUILD_DIR [NAME...]: BUILD_DIR/bench holds the benchmarks" >&2
    exit 2
fi
strBuild=$(cd "$1" && pwd -P)
shift
nTimeout=${BENCH_CHECK_TIMEOUT:-900}

# The short form of each benchmark: enough to judge its goals, in seconds rather than minutes.
declare -A mapShort=(
    [bench_aes]="--benchmark_min_time=0.05"
    [bench_dma_read]="--benchmark_min_time=0.05"
    [bench_collector]="2"
    [bench_dict_load]="one"          # the worst case for time (one-character records) and one id repeated
    [bench_fmon]="8"                 # the steady state begins after 5 s
    [bench_profiler_list]="5"
    [bench_profiler_video]="1"
    [bench_rdma_device]="500"
    [bench_timeline_idle]="2"
    [bench_video_util]="2"
)

vNames=("$@")
if [ ${#vNames[@]} -eq 0 ]; then
    for strPath in "$strBuild"/bench/bench_*; do
        [ -f "$strPath" ] && [ -x "$strPath" ] && vNames+=("$(basename "$strPath")")
    done
fi
if [ ${#vNames[@]} -eq 0 ]; then
    echo "bench-check: no benchmark in $strBuild/bench (configured with -DQK_BUILD_BENCH=ON and built?)" >&2
    exit 2
fi

strLogs="$strBuild/bench-check"
mkdir -p "$strLogs" || exit 2
strRows="$strLogs/rows.tsv"
: >"$strRows"
for strName in "${vNames[@]}"; do
    strPath="$strBuild/bench/$strName"
    if [ ! -x "$strPath" ]; then
        echo "bench-check: no benchmark $strName" >&2
        exit 2
    fi
    read -r -a vArgs <<<"${mapShort[$strName]:-}"
    printf '== %s %s' "$strName" "${vArgs[*]}"
    nStart=$SECONDS
    timeout -k 10 "$nTimeout" "$strPath" "${vArgs[@]}" </dev/null >"$strLogs/$strName.log" 2>&1
    nStatus=$?
    printf ' (%d s, status %d)\n' $((SECONDS - nStart)) "$nStatus"
    python3 - "$strName" "$nStatus" "$strLogs/$strName.log" >>"$strRows" <<'PY'
import re, sys
name, status, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
verdict = re.compile(r'\b(NOT met|not measured|met)\b')
goalword = re.compile(r'\bgoals?\b', re.I)
def clean(s):
    s = re.sub(r'\(goal[^()]*?:\s*(NOT met|met|not measured)\)', '', s)   # verdicts said before on the line
    s = re.sub(r'\s+', ' ', s)
    return s.strip(' :;,(')
rows = []
for line in open(path, errors='replace'):
    line = line.rstrip('\n')
    last = 0
    for m in verdict.finditer(line):
        seg = line[last:m.start()]
        g = None
        for g in goalword.finditer(seg):
            pass
        if g:
            goal = seg[g.end():]
            figure = line[:last] + seg[:g.start()]
        else:
            parts = re.split(r' {3,}', seg.rstrip())
            goal = parts[-1] if len(parts) > 1 else ''
            figure = line[:last] + ' '.join(parts[:-1] if len(parts) > 1 else parts)
        goal = re.sub(r'\s+', ' ', goal).strip(' :;,')
        while goal.endswith(')') and goal.count(')') > goal.count('('):
            goal = goal[:-1].rstrip(' :;,')
        while goal.startswith('(') and goal.count('(') > goal.count(')'):
            goal = goal[1:].lstrip()
        figure = clean(figure)
        if not figure:
            figure, goal = '(the rows above)', goal or 'every goal above'
        rows.append((figure, goal or '-', m.group(1)))
        last = m.end()
if status != 0:
    how = 'hung past its bound' if status in (124, 137) else 'exit status %d' % status
    rows.append((how, 'ends by itself with 0', 'FAILED'))
elif not rows:
    rows.append(('printed no verdict', 'a verdict per goal', 'NO VERDICT'))
for figure, goal, v in rows:
    print('\t'.join((name, figure, goal, v)))
PY
done

echo
python3 - "$strRows" <<'PY'
import sys
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1]) if l.strip()]
def cut(s, n):
    return s if len(s) <= n else s[:n - 3] + '...'
head = ('benchmark', 'figure', 'goal', 'verdict')
rows = [(r[0], cut(r[1], 90), cut(r[2], 60), r[3]) for r in rows]
w = [max(len(x[i]) for x in rows + [head]) for i in range(4)]
line = '  '.join('%-*s' % (w[i], head[i]) for i in range(4))
print(line.rstrip())
print('  '.join('-' * w[i] for i in range(4)))
for r in rows:
    print('  '.join('%-*s' % (w[i], r[i]) for i in range(4)).rstrip())
bad = [r for r in rows if r[3] in ('NOT met', 'FAILED', 'NO VERDICT')]
print()
print('%d goals, %d met, %d NOT met, %d not measured; %d benchmark(s) failed or printed no verdict' % (
    sum(r[3] in ('met', 'NOT met', 'not measured') for r in rows), sum(r[3] == 'met' for r in rows),
    sum(r[3] == 'NOT met' for r in rows), sum(r[3] == 'not measured' for r in rows),
    sum(r[3] in ('FAILED', 'NO VERDICT') for r in rows)))
sys.exit(1 if bad else 0)
PY
