#!/usr/bin/env bash
# A mutation round: applies each listed change alone to the source tree of BUILD_DIR, rebuilds
# only the test program that judges it, runs that program's chosen tests under a time limit,
# puts the file back (always: also on an error or an interrupt) and prints one row per mutant:
# killed (the tests failed, crashed or timed out), survived, no build, or not applied (its text
# is not in the file exactly once). The build tree is rebuilt from the restored sources at the end.
#
#   scripts/mutate.sh [--timeout S] [--only NAME[,NAME...]]... BUILD_DIR LIST...
#
# A list (scripts/mutants/<area>.txt) has one mutant a line, five fields separated by tabs:
#   NAME  FILE  PROGRAM[:GTEST_FILTER]  TEXT  REPLACEMENT
# FILE is relative to the source tree; PROGRAM is a test program's name (tests_logger), found under
# BUILD_DIR/tests; without a filter all its tests run. In TEXT and REPLACEMENT, \n is a line break,
# \t a tab and \\ a backslash; REPLACEMENT may be empty (the text is deleted). Blank lines and lines
# starting with # are skipped. --only, given once or more, runs the named mutants alone.
# Status: 0 when every applied mutant was killed, 1 when one survived or did not build, 2 for a
# wrong command line, a list line that cannot be read, or tests that fail before any mutant.
set -u

nTimeout=300
strOnly=""
while [ $# -gt 0 ]; do
    case "$1" in
    --timeout) nTimeout="${2:?--timeout needs seconds}"; shift 2 ;;
    --only) strOnly+=",${2:?--only needs a name},"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "mutate.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ $# -lt 2 ]; then
    echo "usage: scripts/mutate.sh [--timeout S] [--only NAME[,NAME...]]... BUILD_DIR LIST..." >&2
    exit 2
fi
strBuild=$(cd "$1" 2>/dev/null && pwd) || { echo "mutate.sh: no build directory $1" >&2; exit 2; }
shift
strSource=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$strBuild/CMakeCache.txt" 2>/dev/null)
if [ -z "$strSource" ] || [ ! -d "$strSource" ]; then
    echo "mutate.sh: $strBuild is no configured build tree" >&2
    exit 2
fi
nJobs="${JOBS:-3}"
strWork=$(mktemp -d "${TMPDIR:-/tmp}/mutate.XXXXXX") || exit 2
strBackup="$strWork/backup"
strBackupOf=""   # the file under mutation, while it is mutated
nChild=0         # the build or test run under way

Restore() {
    if [ -n "$strBackupOf" ]; then
        cat "$strBackup" >"$strBackupOf" && strBackupOf=""
    fi
}
Interrupted() {
    [ "$nChild" -gt 0 ] && kill -TERM -- "-$nChild" 2>/dev/null
    local strWhat="$strBackupOf"
    Restore
    echo "mutate.sh: interrupted${strWhat:+; $strWhat restored}" >&2
    exit 130
}
trap 'Restore; rm -rf "$strWork"' EXIT
trap Interrupted INT TERM HUP

# Runs a command in a process group of its own and waits for it, so that a signal to this script
# is handled at once (the file restored) and ends the command too.
Child() {
    set -m
    "$@" &
    nChild=$!
    set +m
    wait "$nChild"
    local nRet=$?
    nChild=0
    return $nRet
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

Build() {
    Child cmake --build "$strBuild" --target "$1" -j"$nJobs" >"$strWork/build.log" 2>&1
}

# Runs PROGRAM[:FILTER] under the time limit; the exit status is the tests'.
RunTests() {
    local strProg="${1%%:*}" strFilter=""
    [ "$strProg" != "$1" ] && strFilter="${1#*:}"
    local strPath
    strPath=$(find "$strBuild/tests" -name "$strProg" -type f -perm -u+x 2>/dev/null | head -n 1)
    [ -n "$strPath" ] || return 125
    Child bash -c 'p=$1 t=$2; shift 2; cd "$(dirname "$p")" && exec timeout -k 10 "$t" "$p" "$@"' mutate "$strPath" "$nTimeout" \
        ${strFilter:+--gtest_filter="$strFilter"} >"$strWork/tests.log" 2>&1
}

declare -a vNames vFiles vTests vOld vNew vFound=()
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
        vNames+=("$a"); vFiles+=("$b"); vTests+=("$c"); vOld+=("$d"); vNew+=("$e")
    done <"$strList"
done
IFS=, read -r -a vWanted <<<"$strOnly"
for strName in "${vWanted[@]}"; do
    [ -z "$strName" ] && continue
    [[ " ${vFound[*]} " == *" $strName "* ]] || { echo "mutate.sh: no mutant named $strName" >&2; exit 2; }
done
if [ ${#vNames[@]} -eq 0 ]; then
    echo "mutate.sh: no mutant to run" >&2
    exit 2
fi

# The tests must pass on the sources as they are: a kill must be the mutant's.
declare -A mapBaseline
for strTests in "${vTests[@]}"; do
    [ -n "${mapBaseline[$strTests]:-}" ] && continue
    if ! Build "${strTests%%:*}"; then
        echo "mutate.sh: ${strTests%%:*} does not build before any mutant:" >&2
        tail -n 20 "$strWork/build.log" >&2
        exit 2
    fi
    if ! RunTests "$strTests"; then
        echo "mutate.sh: $strTests fails before any mutant:" >&2
        tail -n 30 "$strWork/tests.log" >&2
        exit 2
    fi
    mapBaseline[$strTests]=1
done

nKilled=0; nSurvived=0; nNoBuild=0; nSkipped=0
declare -A mapTouched
printf '%-44s %-12s %6s  %s\n' "mutant" "result" "secs" "file"
for i in "${!vNames[@]}"; do
    strFile="$strSource/${vFiles[$i]}"
    nStart=$SECONDS
    strResult=""
    if [ ! -f "$strFile" ]; then
        strResult="not applied"
    else
        cp -p "$strFile" "$strBackup" || exit 2
        strBackupOf="$strFile"
        Apply "$strFile" "${vOld[$i]}" "${vNew[$i]}"
        case $? in
        0) ;;
        3) strResult="not found" ;;
        4) strResult="ambiguous" ;;
        *) strResult="not applied" ;;
        esac
        if [ -z "$strResult" ]; then
            mapTouched[${vTests[$i]%%:*}]=1
            if ! Build "${vTests[$i]%%:*}"; then
                strResult="no build"
            elif RunTests "${vTests[$i]}"; then
                strResult="survived"
            else
                strResult="killed"
            fi
        fi
        Restore
    fi
    case "$strResult" in
    killed) nKilled=$((nKilled + 1)) ;;
    survived) nSurvived=$((nSurvived + 1)) ;;
    "no build") nNoBuild=$((nNoBuild + 1)) ;;
    *) nSkipped=$((nSkipped + 1)) ;;
    esac
    printf '%-44s %-12s %6d  %s\n' "${vNames[$i]}" "$strResult" $((SECONDS - nStart)) "${vFiles[$i]}"
done

# The build tree holds objects of the last mutant: rebuilt from the restored sources.
for strProg in "${!mapTouched[@]}"; do
    Build "$strProg" || echo "mutate.sh: $strProg did not rebuild from the restored sources" >&2
done

nApplied=$((nKilled + nSurvived))
if [ $nApplied -gt 0 ]; then
    strRate="$((100 * nKilled / nApplied))%"
else
    strRate="N/A"
fi
echo "$nKilled killed, $nSurvived survived, $nNoBuild no build, $nSkipped not applied; kill rate $strRate"
[ $nSurvived -eq 0 ] && [ $nNoBuild -eq 0 ]
