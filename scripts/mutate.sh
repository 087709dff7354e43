#!/usr/bin/env bash
# A mutation round. Each listed change is applied alone to a private copy of the source tree of
# BUILD_DIR, never to the checkout itself; the copy builds only the test program that judges it and
# runs that program's chosen tests under a time limit. One row per mutant:
#   killed                    the tests failed or crashed, and pass again on the restored source
#   killed by the time limit  the tests ran past the limit, and pass again on the restored source
#   unsettled                 the tests failed, but the restored source fails (or hangs) too: why
#                             is said on the row, and the kill is not counted
#   survived, no build, not found, ambiguous (the text is there more than once), not applied
# A mutant that survives a filter (PROGRAM:FILTER) is run again on its whole program before it is
# reported: the row says whether the whole program killed it ("killed by the whole program") or it
# survived that too, and the summary names every mutant so re-run.
#
#   scripts/mutate.sh [--timeout S] [--jobs N] [--work DIR] [--only NAME[,NAME...]]... BUILD_DIR LIST...
#
# The copies are made from the checkout's files as they are (uncommitted changes and untracked
# files included), one per job, inside DIR (default: BUILD_DIR) in a directory of the round's own
# (DIR/mutate.N); their build trees are configured with BUILD_DIR's settings and lie, relative to the
# copy of the checkout, where BUILD_DIR lies relative to the checkout. Their compiles run with
# ccache's base_dir set to that directory and hash_dir off, so that the copies, of this round and of
# later ones, share their cache entries. After each mutant the file is put back and checked against
# the checkout's content; the first put-back that fails stops the round.
# The tests run with TMPDIR in the copy's directory and a mark in their environment: after each run,
# and when the round ends or is interrupted, every process that carries the mark is ended (a test's
# children in process groups of their own too), and the copy's temporary files are removed. The
# round's directory is removed at the end, also after an interrupt, and after a SIGKILL once the
# round's last process has ended.
# --jobs N runs N mutants at once, each build with JOBS compile jobs (default 4/N, at least 1).
# --timeout S bounds each test run (default 300 seconds). --only, given once or more, runs the
# named mutants alone.
#
# A list (scripts/mutants/<area>.txt) has one mutant a line, five fields separated by tabs:
#   NAME  FILE  PROGRAM[:GTEST_FILTER]  TEXT  REPLACEMENT
# FILE is relative to the source tree; PROGRAM is a test program's name (tests_logger), a target of
# the build found under its tests/ directory; without a filter all its tests run. A filter must
# select at least one test of its program (--gtest_list_tests), else the round stops before any
# mutant. In TEXT and REPLACEMENT, \n is a line break, \t a tab and \\ a backslash; REPLACEMENT may
# be empty (the text is deleted). Blank lines and lines starting with # are skipped.
# Status: 0 when every mutant was applied and killed, 1 when one survived, did not build, is
# unsettled or could not be applied (not found, ambiguous, not applied: a stale list), 2 for a wrong
# command line, a list line that cannot be read, a source tree outside git, tests that fail before
# any mutant or a filter that selects no test, 3 when a put-back or the removal of the copies failed,
# 130 when interrupted.
set -u
set -o pipefail

strSelf=$(readlink -f "$0")

# ---------------------------------------------------------------------------------------------
# A worker: one copy of the tree, one build of it, the round's tasks taken one at a time.

nChild=0   # the process group of the build or test run under way
nLockFd="" # the round's lock, held by the round's own processes only (never by what they start)

# Runs a command in a process group of its own and waits for it, so that a stop of the worker is
# handled at once and ends the command with everything it started.
Child() {
    set -m
    if [ -n "$nLockFd" ]; then
        "$@" </dev/null {nLockFd}>&- &
    else
        "$@" </dev/null &
    fi
    nChild=$!
    set +m
    wait "$nChild"
    local nRet=$?
    nChild=0
    return $nRet
}

# Ends the command under way and waits until its group is gone: the copy is removed after it.
EndChild() {
    [ "$nChild" -gt 0 ] || return 0
    kill -TERM -- "-$nChild" 2>/dev/null
    local n
    for n in $(seq 100); do
        kill -0 -- "-$nChild" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL -- "-$nChild" 2>/dev/null
}

# Ends every process whose environment holds MUTATE_RUN=MARK...: what a test started in a process
# group of its own outlives the end of the test's group. Repeated until none is left, since one may
# start another meanwhile. The round's own processes never carry the mark.
EndMarked() {
    local strFile nPass vPids
    for nPass in $(seq 50); do
        vPids=()
        while IFS= read -r strFile; do
            strFile=${strFile#/proc/}
            vPids+=("${strFile%/environ}")
        done < <(grep -lsz -F -e "MUTATE_RUN=$1" /proc/[0-9]*/environ 2>/dev/null)
        [ ${#vPids[@]} -eq 0 ] && return 0
        kill -KILL "${vPids[@]}" 2>/dev/null
        sleep 0.1
    done
}

# Substitutes the one occurrence of TEXT by REPLACEMENT in FILE (escapes decoded).
# Exit 0 done, 3 TEXT not there, 4 there more than once.
Apply() {
    python3 - "$@" <<'EOF'
import sys
def decode(s):
    out, i = [], 0
    while i < len(s):
        if s[i] == '\\' and i + 1 < len(s) and s[i + 1] in 'nt\\':
            out.append({'n': '\n', 't': '\t', '\\': '\\'}[s[i + 1]])
            i += 2
        else:
            out.append(s[i])
            i += 1
    return ''.join(out)
path, old, new = sys.argv[1], decode(sys.argv[2]), decode(sys.argv[3])
text = open(path, encoding='utf-8', errors='surrogateescape').read()
n = text.count(old)
if n == 0:
    sys.exit(3)
if n > 1:
    sys.exit(4)
open(path, 'w', encoding='utf-8', errors='surrogateescape').write(text.replace(old, new, 1))
EOF
}

# The copy of the tree and its configured build, made once per worker slot.
Prepare() {
    [ -e "$strSlot/ready" ] && return 0
    mkdir -p "$strSlotTop" "$strSlotBuild" || return 1
    git -C "$strTop" archive --format=tar "$strSnapshot" | tar -x -C "$strSlotTop" || return 1
    Child cmake -S "$strSlotSource" -B "$strSlotBuild" -G "$strGenerator" "${vConfigure[@]}" \
        >"$strSlot/configure.log" 2>&1 || return 1
    touch "$strSlot/ready"
}

Build() {
    Child cmake --build "$strSlotBuild" --target "$1" -j"$nBuildJobs" >"$strSlot/build.log" 2>&1
}

# The copy's temporary directory, empty: the tests' TMPDIR.
CleanTmp() {
    rm -rf -- "$strSlotTmp" 2>/dev/null
    mkdir -p -- "$strSlotTmp"
}

# The number of tests of PROGRAM that FILTER selects (gtest's own listing), in nSelected; the path
# of the program in strPath. Returns 1 when the program is missing or cannot list.
CountSelected() {
    local strProg=$1 strFilter=$2 strPath
    nSelected=0
    strPath=$(find "$strSlotBuild/tests" -name "$strProg" -type f -perm -u+x 2>/dev/null | head -n 1)
    [ -n "$strPath" ] || return 1
    local strList
    strList=$(cd "$(dirname "$strPath")" && MUTATE_RUN="$strMark" TMPDIR="$strSlotTmp" \
        timeout -k 10 "$nTimeout" "$strPath" --gtest_list_tests --gtest_filter="$strFilter" </dev/null 2>/dev/null) ||
        return 1
    nSelected=$(grep -c '^  [^ ]' <<<"$strList")
    return 0
}

# Runs PROGRAM[:FILTER] under the time limit. Sets strOutcome to pass, fail (nStatus the tests'
# status), timeout (the limit ended them) or missing (no such program).
RunTests() {
    local strProg="${1%%:*}" strFilter=""
    [ "$strProg" != "$1" ] && strFilter="${1#*:}"
    local strPath
    strPath=$(find "$strSlotBuild/tests" -name "$strProg" -type f -perm -u+x 2>/dev/null | head -n 1)
    if [ -z "$strPath" ]; then
        strOutcome=missing
        return
    fi
    local nStart=${EPOCHREALTIME/./}
    CleanTmp
    Child env "MUTATE_RUN=$strMark" "TMPDIR=$strSlotTmp" \
        bash -c 'p=$1 t=$2; shift 2; cd "$(dirname "$p")" && exec timeout -k 10 "$t" "$p" "$@"' \
        mutate "$strPath" "$nTimeout" ${strFilter:+--gtest_filter="$strFilter"} >"$strSlot/tests.log" 2>&1
    nStatus=$?
    local nElapsed=$(( ${EPOCHREALTIME/./} - nStart ))
    # What the tests left running or lying about is no later run's.
    EndMarked "$strMark"
    CleanTmp
    # timeout(1) ends with 124 (or 137 when its KILL was needed) once the limit passed; a program that
    # ends so by itself before the limit failed.
    if [ "$nStatus" -eq 0 ]; then
        strOutcome=pass
    elif { [ "$nStatus" -eq 124 ] || [ "$nStatus" -eq 137 ]; } && [ "$nElapsed" -ge $((nTimeout * 1000000)) ]; then
        strOutcome=timeout
    else
        strOutcome=fail
    fi
}

# Puts FILE of the copy back as the checkout has it and checks it byte for byte. A copy that cannot
# be put back would judge every later mutant on a wrong source: the round stops.
Restore() {
    local strFile=$1 strBlob=$2
    if [ "$(git hash-object --no-filters -- "$strFile" 2>/dev/null)" = "$strBlob" ]; then
        return 0
    fi
    git -C "$strTop" cat-file blob "$strBlob" >"$strFile" 2>/dev/null
    [ "$(git hash-object --no-filters -- "$strFile" 2>/dev/null)" = "$strBlob" ] && return 0
    echo "mutate.sh: $strName: $strFile could not be put back; the round stops" >&2
    : >"$strRun/stop"
    exit 3
}

# The next task's number (from 1) of the phase's queue.
NextTask() {
    local nFd n
    exec {nFd}>>"$strRun/queue.lock"
    flock "$nFd"
    n=$(( $(cat "$strRun/queue") + 1 ))
    echo "$n" >"$strRun/queue"
    exec {nFd}>&-
    echo "$n"
}

Row() {
    printf '%-44s %-24s %6d  %s\n' "$1" "$2" $((SECONDS - nStart)) "$3"
}

# A test program's verdict on the unmutated source, before any mutant.
RunBase() {
    local strTests=$1 strWhy=""
    if ! Build "${strTests%%:*}"; then
        strWhy="does not build"
        cp "$strSlot/build.log" "$strRun/base.$nTask.log"
    elif [ "${strTests%%:*}" != "$strTests" ] && CountSelected "${strTests%%:*}" "${strTests#*:}" &&
        [ "$nSelected" -eq 0 ]; then
        # Every mutant of the line would survive it, unexplained.
        strWhy="selects no test: the filter ${strTests#*:} matches none of ${strTests%%:*}'s tests; the round stops"
    else
        RunTests "$strTests"
        case $strOutcome in
        pass) ;;
        missing) strWhy="is no test program of the build" ;;
        timeout) strWhy="runs past the time limit"; cp "$strSlot/tests.log" "$strRun/base.$nTask.log" ;;
        *) strWhy="fails (status $nStatus)"; cp "$strSlot/tests.log" "$strRun/base.$nTask.log" ;;
        esac
    fi
    printf 'base\t%s\t%s\n' "$strTests" "$strWhy" >>"$strRun/results"
}

RunMutant() {
    local strFile strBlob strResult="" strNote="" strJudge strProg strWhole=""
    IFS=$'\x1f' read -r strName strRel strTests strOld strNew <<<"${1//$'\t'/$'\x1f'}"
    strFile="$strSlotSource/$strRel"
    strProg="${strTests%%:*}"
    strJudge=$strTests   # the tests whose verdict the restored source must confirm
    strBlob=$(git -C "$strTop" rev-parse --verify -q "$strSnapshot:$strSourceSub$strRel" 2>/dev/null)
    if [ -z "$strBlob" ] || [ ! -f "$strFile" ]; then
        strResult="not applied"
    else
        Apply "$strFile" "$strOld" "$strNew"
        case $? in
        0) ;;
        3) strResult="not found" ;;
        4) strResult="ambiguous" ;;
        *) strResult="not applied" ;;
        esac
        if [ -z "$strResult" ]; then
            if ! Build "$strProg"; then
                strResult="no build"
            else
                RunTests "$strTests"
                case $strOutcome in
                pass) strResult="survived" ;;
                timeout) strResult="killed by the time limit" ;;
                missing) strResult="no build"; strNote=" (no test program $strProg)" ;;
                *) strResult="killed" ;;
                esac
                # A filter may miss what another test of the program catches: a survivor of a
                # filter is judged by its whole program before it is reported.
                if [ "$strResult" = survived ] && [ "$strProg" != "$strTests" ]; then
                    RunTests "$strProg"
                    case $strOutcome in
                    pass) strWhole=survived; strNote=" (survived its whole program $strProg too)" ;;
                    timeout) strWhole=killed; strResult="killed by the time limit" ;;
                    *) strWhole=killed; strResult="killed" ;;
                    esac
                    if [ "$strWhole" = killed ]; then
                        strResult+=" by the whole program"
                        strNote=" (${strTests#*:} let it survive)"
                        strJudge=$strProg
                    fi
                fi
            fi
        fi
        Restore "$strFile" "$strBlob"
        # A kill is the mutant's only when the same tests pass on the source put back: else the
        # run, the machine or the tests decided it.
        if [[ "$strResult" == killed* ]]; then
            local strKill=$strResult
            if ! Build "$strProg"; then
                strNote=" ($strKill, but the restored source does not build)"
                strResult="unsettled"
            else
                RunTests "$strJudge"
                case $strOutcome in
                pass) ;;
                timeout) strNote=" ($strKill, but the restored source runs past the time limit too)" ;;
                *) strNote=" ($strKill, but the restored source fails too, status $nStatus)" ;;
                esac
                [ "$strOutcome" != pass ] && strResult="unsettled"
            fi
        fi
    fi
    printf 'mutant\t%s\t%s\n' "$strName" "$strResult" >>"$strRun/results"
    [ -n "$strWhole" ] && printf 'whole\t%s\t%s\n' "$strName" "$strWhole" >>"$strRun/results"
    Row "$strName" "$strResult" "$strRel$strNote"
}

Worker() {
    strRun=$1
    local nSlot=$2 strPhase=$3
    # shellcheck disable=SC1091
    source "$strRun/config"
    strSlot="$strWork/$nSlot"
    strSlotTop="$strSlot/$strTopRel"
    strSlotSource="$strSlotTop/${strSourceSub%/}"
    strSlotBuild="$strSlot/$strBuildRel"
    strSlotTmp="$strSlot/tmp"
    strMark="$strRun/$nSlot/"
    # The compiler cache rewrites the paths below the round's directory relative to each compile's
    # own directory and leaves that directory out of its hash: every copy, of this round and of
    # later ones, hits what another compiled.
    export CCACHE_BASEDIR="$strWork" CCACHE_NOHASHDIR=1
    trap 'EndChild; EndMarked "$strMark"; exit 143' TERM INT HUP
    mapfile -t vTasks <"$strRun/tasks.$strPhase"
    if ! Prepare; then
        echo "mutate.sh: the copy $strSlot could not be made or configured:" >&2
        tail -n 20 "$strSlot/configure.log" >&2 2>/dev/null
        : >"$strRun/stop"
        exit 2
    fi
    while :; do
        [ -e "$strRun/stop" ] && break
        # Its round ended without stopping it (a SIGKILL): nothing of it is wanted any more.
        kill -0 "$nMain" 2>/dev/null || exit 143
        nTask=$(NextTask)
        [ "$nTask" -le ${#vTasks[@]} ] || break
        nStart=$SECONDS
        if [ "$strPhase" = base ]; then
            RunBase "${vTasks[$((nTask - 1))]}"
        else
            RunMutant "${vTasks[$((nTask - 1))]}"
        fi
    done
    # A slot the unmutated runs left idle builds the round's programs now, for its first mutant.
    if [ "$strPhase" = base ] && [ ! -e "$strRun/stop" ]; then
        local strTests
        for strTests in "${vTasks[@]}"; do
            Build "${strTests%%:*}"
        done
    fi
    exit 0
}

if [ "${1:-}" = "--worker" ]; then
    shift
    Worker "$@"
fi

# ---------------------------------------------------------------------------------------------
# The round.

nTimeout=300
nJobs=1
strOnly=""
strWorkIn=""
while [ $# -gt 0 ]; do
    case "$1" in
    --timeout) nTimeout="${2:?--timeout needs seconds}"; shift 2 ;;
    --jobs) nJobs="${2:?--jobs needs a number}"; shift 2 ;;
    --only) strOnly+=",${2:?--only needs a name},"; shift 2 ;;
    --work) strWorkIn="${2:?--work needs a directory}"; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    --) shift; break ;;
    -*) echo "mutate.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -lt 2 ]; then
    echo "usage: scripts/mutate.sh [--timeout S] [--jobs N] [--work DIR] [--only NAME[,NAME...]]... BUILD_DIR LIST..." >&2
    exit 2
fi
[[ "$nTimeout" =~ ^[1-9][0-9]*$ ]] || { echo "mutate.sh: --timeout takes whole seconds, not $nTimeout" >&2; exit 2; }
[[ "$nJobs" =~ ^[1-9][0-9]*$ ]] || { echo "mutate.sh: --jobs takes a number from 1, not $nJobs" >&2; exit 2; }
nBuildJobs="${JOBS:-$(( nJobs >= 4 ? 1 : 4 / nJobs ))}"

strBuild=$(cd "$1" 2>/dev/null && pwd -P) || { echo "mutate.sh: no build directory $1" >&2; exit 2; }
shift
strSource=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$strBuild/CMakeCache.txt" 2>/dev/null)
if [ -z "$strSource" ] || [ ! -d "$strSource" ]; then
    echo "mutate.sh: $strBuild is no configured build tree" >&2
    exit 2
fi
strSource=$(cd "$strSource" && pwd -P)
strTop=$(git -C "$strSource" rev-parse --show-toplevel 2>/dev/null) || {
    echo "mutate.sh: $strSource is not in a git work tree: the mutants run in copies made from it" >&2
    exit 2
}
strTop=$(cd "$strTop" && pwd -P)
strSourceSub=$(realpath --relative-to="$strTop" "$strSource")/
[ "$strSourceSub" = "./" ] && strSourceSub=""
if [ "$strBuild" = "$strSource" ]; then
    echo "mutate.sh: $strBuild builds in the source tree; give a build directory of its own" >&2
    exit 2
fi

declare -a vTasks=() vFound=()
declare -A mapBase=()
vBase=()
for strList in "$@"; do
    [ -r "$strList" ] || { echo "mutate.sh: cannot read $strList" >&2; exit 2; }
    nLine=0
    while IFS= read -r strRow || [ -n "$strRow" ]; do
        nLine=$((nLine + 1))
        case "$strRow" in ''|'#'*) continue ;; esac
        # A tab is white space to read, which would merge an empty field into the next: split on a
        # character no list holds.
        strTabs=${strRow//[!$'\t']/}
        IFS=$'\x1f' read -r a b c d e <<<"${strRow//$'\t'/$'\x1f'}"
        if [ ${#strTabs} -ne 4 ] || [ -z "$a" ] || [ -z "$b" ] || [ -z "$c" ] || [ -z "$d" ]; then
            echo "mutate.sh: $strList:$nLine: not five tab-separated fields" >&2
            exit 2
        fi
        [ -n "$strOnly" ] && [[ "$strOnly" != *",$a,"* ]] && continue
        vFound+=("$a")
        vTasks+=("$strRow")
        if [ -z "${mapBase[$c]:-}" ]; then
            mapBase[$c]=1
            vBase+=("$c")
        fi
    done <"$strList"
done
IFS=, read -r -a vWanted <<<"$strOnly"
for strName in "${vWanted[@]}"; do
    [ -z "$strName" ] && continue
    [[ " ${vFound[*]} " == *" $strName "* ]] || { echo "mutate.sh: no mutant named $strName" >&2; exit 2; }
done
if [ ${#vTasks[@]} -eq 0 ]; then
    echo "mutate.sh: no mutant to run" >&2
    exit 2
fi

# The copies keep the build tree where BUILD_DIR is relative to the checkout: with the compiler
# cache's base directory set to the round's directory, equal relative paths hit. Both hang, in each
# slot, below what stands for the lowest directory holding the checkout and the build tree.
strCommon=$strTop
while [ "$strCommon" != "/" ] && [[ "$strBuild/" != "$strCommon/"* ]]; do
    strCommon=$(dirname "$strCommon")
done
strTopRel=$(realpath --relative-to="$strCommon" "$strTop")
strBuildRel=$(realpath --relative-to="$strCommon" "$strBuild")
[ -n "$strWorkIn" ] || strWorkIn=$strBuild
strWorkIn=$(mkdir -p -- "$strWorkIn" 2>/dev/null && cd "$strWorkIn" && pwd -P) ||
    { echo "mutate.sh: --work: no directory ${strWorkIn} can be made" >&2; exit 2; }

# The build of the copies: BUILD_DIR's generator, compilers, launchers (the cache), flags and the
# project's own options, with the tests on.
strCache="$strBuild/CMakeCache.txt"
strGenerator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$strCache")
vConfigure=()
while IFS= read -r strEntry; do
    vConfigure+=("-D$strEntry")
done < <(grep -E '^(CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER|CMAKE_(C|CXX)_COMPILER_LAUNCHER|CMAKE_(C|CXX)_FLAGS|CMAKE_(EXE|SHARED)_LINKER_FLAGS|CMAKE_MAKE_PROGRAM|QK_[A-Z0-9_]+):[A-Z]+=' "$strCache")
# A precompiled header makes every file using it a compile the cache cannot serve; without it the
# copies' test sources hit from the second round on (their build path is compiled into them).
vConfigure+=("-DBUILD_TESTING:BOOL=ON" "-DCMAKE_DISABLE_PRECOMPILE_HEADERS:BOOL=ON")

strRun=$(mktemp -d "${TMPDIR:-/tmp}/mutate.XXXXXX") || exit 2
# The checkout as it is, uncommitted and untracked files included, as a tree object: written through
# an index of our own, so the checkout's index and files stay as they are.
# The build tree and the work directory are no source: a work directory inside the checkout holds
# the copies of a round under way, whose state cannot be taken.
strExclude=()
for strOut in "$strBuild" "$strWorkIn"; do
    if [[ "$strOut/" == "$strTop/"* && "$strOut" != "$strTop" ]]; then
        strOutInTop=$(realpath --relative-to="$strTop" "$strOut")
        git -C "$strTop" check-ignore -q -- "$strOutInTop" || strExclude+=(":(exclude)$strOutInTop")
    fi
done
strIndex=$(git -C "$strTop" rev-parse --path-format=absolute --git-path index)
{ [ ! -e "$strIndex" ] || cp "$strIndex" "$strRun/index"; } &&
    GIT_INDEX_FILE="$strRun/index" git -C "$strTop" add -A -- . "${strExclude[@]}" &&
    strSnapshot=$(GIT_INDEX_FILE="$strRun/index" git -C "$strTop" write-tree) || {
    echo "mutate.sh: the state of $strTop could not be taken" >&2
    rm -rf -- "$strRun"
    exit 2
}

# A directory of its own inside the caller's; mkdir is the claim against a round running at once.
strWork=""
for n in $(seq 1 100); do
    if mkdir -- "$strWorkIn/mutate.$n" 2>/dev/null; then
        strWork="$strWorkIn/mutate.$n"
        break
    fi
done
if [ -z "$strWork" ]; then
    echo "mutate.sh: no directory mutate.N could be made in $strWorkIn" >&2
    rm -rf -- "$strRun"
    exit 2
fi

# The round's processes hold this lock. Should this script die by SIGKILL, the keeper below gets it
# once the last of them has ended, and removes what the round made.
exec {nLockFd}>"$strRun/lock"
flock "$nLockFd"
nMain=$$
declare -p strTop strSourceSub strSnapshot strWork strTopRel strBuildRel strGenerator vConfigure \
    nTimeout nBuildJobs nMain nLockFd >"$strRun/config"
set -m
# The keeper ends what the tests left running, as a worker does, then removes the directories.
flock "$strRun/lock" bash -c "$(declare -f EndMarked)"'; EndMarked "$1/"; rm -rf -- "$2" "$1"' keeper \
    "$strRun" "$strWork" </dev/null >/dev/null 2>&1 {nLockFd}>&- &
nKeeper=$!
set +m

vWorkers=()
bRemoved=0
# Removes the copies; says so, and fails, when they stay.
RemoveWork() {
    [ "$bRemoved" -eq 1 ] && return 0
    bRemoved=1
    kill "$nKeeper" 2>/dev/null
    wait "$nKeeper" 2>/dev/null
    EndMarked "$strRun/"
    local strOk=0
    rm -rf -- "$strWork" 2>/dev/null
    if [ -e "$strWork" ]; then
        echo "mutate.sh: $strWork could not be removed" >&2
        strOk=1
    fi
    rm -rf -- "$strRun"
    return $strOk
}
StopWorkers() {
    local n
    for n in "${vWorkers[@]}"; do
        kill -TERM "$n" 2>/dev/null
    done
    for n in "${vWorkers[@]}"; do
        wait "$n" 2>/dev/null
    done
    vWorkers=()
}
Interrupted() {
    trap '' INT TERM HUP
    StopWorkers
    local strSaid="the checkout was never changed"
    RemoveWork && strSaid+="; the copies are removed"
    echo "mutate.sh: interrupted; $strSaid" >&2
    exit 130
}
trap 'StopWorkers; RemoveWork' EXIT
trap Interrupted INT TERM HUP

# Runs the phase's tasks on up to --jobs workers. Status 0 when all ended well, else the first
# failing worker's (the others are stopped).
RunPhase() {
    local strPhase=$1 n nDone nRet=0
    echo 0 >"$strRun/queue"
    for n in $(seq 1 "$nSlots"); do
        set -m
        setpriv --pdeathsig TERM -- bash "$strSelf" --worker "$strRun" "$n" "$strPhase" &
        vWorkers+=($!)
        set +m
    done
    local -a vLeft=("${vWorkers[@]}")
    while [ ${#vLeft[@]} -gt 0 ]; do
        nDone=""
        wait -n -p nDone "${vLeft[@]}"
        nRet=$?
        if [ "$nRet" -ne 0 ]; then
            StopWorkers
            return "$nRet"
        fi
        for n in "${!vLeft[@]}"; do
            [ "${vLeft[$n]}" = "$nDone" ] && unset 'vLeft[n]'
        done
    done
    vWorkers=()
    return 0
}
# Every slot is made and built while the tests run on the unmutated source, not when its first
# mutant comes.
nSlots=$(( nJobs < ${#vTasks[@]} ? nJobs : ${#vTasks[@]} ))

# The tests must pass on the sources as they are: a kill must be the mutant's.
printf '%s\n' "${vBase[@]}" >"$strRun/tasks.base"
printf '%s\n' "${vTasks[@]}" >"$strRun/tasks.mutant"
: >"$strRun/results"
RunPhase base
nRet=$?
[ "$nRet" -ne 0 ] && exit "$nRet"
nBad=0
while IFS=$'\t' read -r strKind strTests strWhy; do
    [ "$strKind" = base ] && [ -n "$strWhy" ] || continue
    echo "mutate.sh: before any mutant, $strTests $strWhy" >&2
    nBad=$((nBad + 1))
done <"$strRun/results"
if [ "$nBad" -gt 0 ]; then
    for strLog in "$strRun"/base.*.log; do
        [ -e "$strLog" ] && tail -n 30 "$strLog" >&2
    done
    exit 2
fi

printf '%-44s %-24s %6s  %s\n' "mutant" "result" "secs" "file"
RunPhase mutant
nRet=$?
[ "$nRet" -ne 0 ] && exit "$nRet"

nKilled=0; nTimeKilled=0; nSurvived=0; nUnsettled=0; nNoBuild=0; nSkipped=0
strWhole=""
while IFS=$'\t' read -r strKind strName strResult; do
    if [ "$strKind" = whole ]; then
        strWhole+="${strWhole:+, }$strName ($strResult)"
        continue
    fi
    [ "$strKind" = mutant ] || continue
    case "$strResult" in
    "killed by the time limit"*) nKilled=$((nKilled + 1)); nTimeKilled=$((nTimeKilled + 1)) ;;
    killed*) nKilled=$((nKilled + 1)) ;;
    survived) nSurvived=$((nSurvived + 1)) ;;
    unsettled) nUnsettled=$((nUnsettled + 1)) ;;
    "no build") nNoBuild=$((nNoBuild + 1)) ;;
    *) nSkipped=$((nSkipped + 1)) ;;
    esac
done <"$strRun/results"

nSettled=$((nKilled + nSurvived))
if [ $nSettled -gt 0 ]; then
    strRate="$((100 * nKilled / nSettled))%"
else
    strRate="N/A"
fi
[ -n "$strWhole" ] && echo "survivors of a filter, run again on their whole program: $strWhole"
echo "$nKilled killed ($nTimeKilled by the time limit), $nSurvived survived, $nUnsettled unsettled," \
    "$nNoBuild no build, $nSkipped not applied; kill rate $strRate of the settled"
[ $nSkipped -gt 0 ] && echo "mutate.sh: $nSkipped line(s) could not be applied (not found, ambiguous or not applied): the list is stale" >&2
RemoveWork || exit 3
[ $nSurvived -eq 0 ] && [ $nNoBuild -eq 0 ] && [ $nUnsettled -eq 0 ] && [ $nSkipped -eq 0 ]
