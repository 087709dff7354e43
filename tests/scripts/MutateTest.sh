#!/usr/bin/env bash
# scripts/mutate.sh on a throwaway git checkout whose "test program" is a shell script built from its
# sources by a CMake project without compilers: fast, and independent of the real build.
#   MutateTest.sh MUTATE_SH
set -u
strMutate=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/mutate-test.XXXXXX") || exit 1
trap 'rm -rf -- "$T"' EXIT
export MUTATE_TEST_STATE="$T/state"
nFailed=0
Fail() { echo "FAILED: $*" >&2; nFailed=$((nFailed + 1)); }

# The checkout: value.sh committed as VALUE=0 and changed to VALUE=1 since, check.sh untracked; the
# copies must judge the files as they are, or the tests fail before any mutant.
R="$T/repo"
mkdir -p "$R" "$MUTATE_TEST_STATE"
cat >"$R/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(fake LANGUAGES NONE)
set(out ${CMAKE_BINARY_DIR}/tests/tests_fake)
add_custom_command(OUTPUT ${out}
  COMMAND sh ${CMAKE_SOURCE_DIR}/make-test.sh ${CMAKE_SOURCE_DIR} ${out}
  DEPENDS ${CMAKE_SOURCE_DIR}/value.sh ${CMAKE_SOURCE_DIR}/check.sh)
add_custom_target(tests_fake DEPENDS ${out})
CMAKE
# The build says what the compiler cache was told, as a compiler's launcher would see it.
cat >"$R/make-test.sh" <<'SH'
echo "${CCACHE_BASEDIR:-unset} ${CCACHE_NOHASHDIR:-unset} $1" >>"$MUTATE_TEST_STATE/builds"
mkdir -p "$(dirname "$2")" && { echo '#!/bin/sh'; echo "SRC='$1'"; cat "$1/value.sh" "$1/check.sh"; } >"$2" && chmod +x "$2"
SH
printf '# the value\nVALUE=0\n' >"$R/value.sh"
printf '/build/\n' >"$R/.gitignore"
git -C "$R" init -q && git -C "$R" add . &&
    git -C "$R" -c user.name=t -c user.email=t@t commit -q -m fake || exit 1
printf '# the value\nVALUE=1\n' >"$R/value.sh"
# Two tests, as gtest lists and filters them (one pattern): Fake.Value checks the value,
# Fake.Comment nothing.
cat >"$R/check.sh" <<'SH'
F='*' L=''
for a in "$@"; do
    case $a in --gtest_filter=*) F=${a#--gtest_filter=} ;; --gtest_list_tests) L=1 ;; esac
done
if [ -n "$L" ]; then
    echo 'Fake.'
    for t in Value Comment; do case "Fake.$t" in $F) echo "  $t" ;; esac; done
    exit 0
fi
# A mutant may leave state behind that fails every later run, as a stale file or lock would, or
# only the later runs of Fake.Value.
[ -e "$MUTATE_TEST_STATE/broken" ] && exit 1
case Fake.Value in $F) [ -e "$MUTATE_TEST_STATE/broken-value" ] && exit 1 ;; esac
case Fake.Value in $F) [ "$VALUE" = 1 ] || exit 1 ;; esac
# What an earlier run started (hangs-said's child) must not run on beside this one (a zombie is ended).
if read -r _ _ nStray _ <"$MUTATE_TEST_STATE/running" 2>/dev/null; then
    strState=$(awk '{ print $3 }' "/proc/$nStray/stat" 2>/dev/null)
    [ -n "$strState" ] && [ "$strState" != Z ] && echo "$nStray" >>"$MUTATE_TEST_STATE/stray-seen"
fi
exit 0
SH
cmake -S "$R" -B "$R/build" >/dev/null || exit 1

L="$T/list.txt"
{
    printf '# NAME FILE PROGRAM TEXT REPLACEMENT\n'
    printf 'source-unrestorable\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=2; rm "$SRC/value.sh"; mkdir "$SRC/value.sh"\n'
    printf 'value-changed\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=2\n'
    printf 'comment-changed\tvalue.sh\ttests_fake:*Comment*\t# the value\t# a value\n'
    printf 'value-filtered\tvalue.sh\ttests_fake:*Comment*\tVALUE=1\tVALUE=2\n'
    printf 'filter-selects-none\tvalue.sh\ttests_fake:*Nothing*\tVALUE=1\tVALUE=2\n'
    printf 'stale-text\tvalue.sh\ttests_fake\tVALUE=7\tVALUE=2\n'
    printf 'stale-twice\tvalue.sh\ttests_fake\te\tE\n'
    printf 'work-copied\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=2; [ -e "$SRC/mut-work" ] && : >"$MUTATE_TEST_STATE/work-copied"\n'
    printf 'hangs\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; exec sleep infinity\n'
    printf 'breaks-later-runs\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; : >"$MUTATE_TEST_STATE/broken"; exit 1\n'
    printf 'filtered-breaks-later-runs\tvalue.sh\ttests_fake:*Comment*\tVALUE=1\tVALUE=2; : >"$MUTATE_TEST_STATE/broken-value"\n'
    # Its child leads a session of its own, out of the test's process group; it leaves a directory
    # in the temporary directory, as a killed test program leaves its hosts.
    printf 'hangs-said\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; setsid sleep 600 & mkdir "$TMPDIR/qktest_left"; echo "$$ $SRC $! $TMPDIR" >"$MUTATE_TEST_STATE/running"; exec sleep infinity\n'
} >"$L"

Fingerprint() {
    (cd "$R" && git status --porcelain --ignored && sha256sum .git/index && git rev-parse HEAD &&
        find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
}
strBefore=$(Fingerprint)
W="$T/work"   # where the copies go (--work)
Untouched() {
    [ "$(Fingerprint)" = "$strBefore" ] || Fail "$1: the checkout changed"
    compgen -G "$T/.mutate.*" >/dev/null && Fail "$1: copies beside the checkout: $(ls -d "$T"/.mutate.*)"
    compgen -G "$W/mutate.*" >/dev/null && Fail "$1: the copies were left behind: $(ls -d "$W"/mutate.*)"
    compgen -G "$R/build/mutate.*" >/dev/null && Fail "$1: the copies were left behind: $(ls -d "$R"/build/mutate.*)"
}
# Waits for a condition, checked every tenth of a second, up to two minutes.
WaitFor() {
    local n
    for n in $(seq 1200); do
        eval "$1" && return 0
        sleep 0.1
    done
    return 1
}
# Runs mutate.sh; its status, output and error output in nRet, strOut, strErr.
Mutate() {
    rm -f "$MUTATE_TEST_STATE"/*
    "$strMutate" "$@" >"$T/out" 2>"$T/err"
    nRet=$?
    strOut=$(cat "$T/out")
    strErr=$(cat "$T/err")
}
Row() { grep -E "^$1 +$2 +[0-9]+  value.sh" <<<"$strOut" >/dev/null || Fail "no row '$1 $2' in:"$'\n'"$strOut$strErr"; }

# A kill and a survivor, two at once; the survivor decides the status. The copies lie in the
# directory named, built with the compiler cache's base directory there and its hash of the
# directory off.
Mutate --jobs 2 --work "$W" --only value-changed,comment-changed "$R/build" "$L"
Row value-changed killed
Row comment-changed survived
[ "$nRet" -eq 1 ] || Fail "kill and survivor: status $nRet"
grep -q '^1 killed (0 by the time limit), 1 survived, 0 unsettled' <<<"$strOut" || Fail "kill and survivor: $strOut"
[ -s "$MUTATE_TEST_STATE/builds" ] || Fail "cache: no build seen"
while read -r strBase strNoHash strSrc; do
    [[ "$strBase" == "$W"/mutate.[0-9]* ]] || Fail "cache: base_dir $strBase, not the round's directory in $W"
    [ "$strNoHash" = 1 ] || Fail "cache: hash_dir not turned off ($strNoHash)"
    [[ "$strSrc" == "$strBase"/* ]] || Fail "cache: the copy $strSrc is not below $strBase"
done <"$MUTATE_TEST_STATE/builds"
Untouched "kill and survivor"

# Without --work the copies go into the build directory named. Lines whose text is gone or there
# twice end the round with 1, killed the others.
Mutate --only value-changed,stale-text,stale-twice "$R/build" "$L"
Row value-changed killed
Row stale-text "not found"
Row stale-twice "ambiguous"
[ "$nRet" -eq 1 ] || Fail "stale list: status $nRet"
grep -q 'could not be applied' <<<"$strErr" || Fail "stale list: not said: $strErr"
grep -q "^[^ ]* 1 $R/build/mutate\.[0-9]*/" "$MUTATE_TEST_STATE/builds" ||
    Fail "default place: copies not in the build directory: $(cat "$MUTATE_TEST_STATE/builds")"
Untouched "default place, stale list"

# A survivor of a filter is run again on its whole program: killed there, it is said so, and
# a survivor of both is said to have survived its whole program too.
Mutate --work "$W" --only value-filtered,comment-changed "$R/build" "$L"
Row value-filtered "killed by the whole program"
grep -q 'value-filtered .*value.sh (\*Comment\* let it survive)$' <<<"$strOut" || Fail "whole: no reason: $strOut"
grep -q 'comment-changed .*value.sh (survived its whole program tests_fake too)$' <<<"$strOut" ||
    Fail "whole: survivor not said whole: $strOut"
grep -q '^survivors of a filter, run again on their whole program: .*value-filtered (killed)' <<<"$strOut" ||
    Fail "whole: not in the summary: $strOut"
grep -q '^survivors of a filter, run again on their whole program: .*comment-changed (survived)' <<<"$strOut" ||
    Fail "whole: not in the summary: $strOut"
grep -q '^1 killed (0 by the time limit), 1 survived' <<<"$strOut" || Fail "whole: $strOut"
[ "$nRet" -eq 1 ] || Fail "whole: status $nRet"
Untouched "whole"

# A filter that selects no test stops the round before any mutant, naming the filter.
Mutate --work "$W" --only filter-selects-none,value-changed "$R/build" "$L"
[ "$nRet" -eq 2 ] || Fail "empty filter: status $nRet"
grep -q 'tests_fake:\*Nothing\* selects no test: the filter \*Nothing\* matches none' <<<"$strErr" ||
    Fail "empty filter: not said: $strErr"
grep -q -e '^value-changed' -e '^filter-selects-none' <<<"$strOut" && Fail "empty filter: a mutant ran: $strOut"
Untouched "empty filter"

# A hang is a kill by the time limit, told apart from a failed test; what its test started in a
# session of its own is ended with it, and its temporary directory goes.
Mutate --work "$W" --timeout 2 --only hangs-said "$R/build" "$L"
Row hangs-said "killed by the time limit"
[ "$nRet" -eq 0 ] || Fail "hang: status $nRet"
if read -r nTestPid strSrc nChild strTmp <"$MUTATE_TEST_STATE/running"; then
    # Killed, it may stay a zombie for a moment until whoever inherited it reaps it.
    WaitFor '! kill -0 "$nChild" 2>/dev/null' || { Fail "hang: the test's child $nChild outlived its test"; kill -KILL "$nChild"; }
    [ -e "$strTmp/qktest_left" ] && Fail "hang: the test's temporary directory stays: $strTmp"
    [[ "$strTmp" == "$W"/mutate.* ]] || Fail "hang: TMPDIR $strTmp is not in the round's directory"
    # The run on the restored source came after the hang's: its child was ended before it.
    [ -e "$MUTATE_TEST_STATE/stray-seen" ] && Fail "hang: the test's child ran on into the next run"
else
    Fail "hang: the mutant never ran: $strOut$strErr"
fi
Untouched "hang"

# A kill whose tests fail on the restored source as well is no kill.
Mutate --work "$W" --only breaks-later-runs "$R/build" "$L"
Row breaks-later-runs unsettled
grep -q 'breaks-later-runs .*(killed, but the restored source fails too, status 1)' <<<"$strOut" ||
    Fail "unsettled: no reason given: $strOut"
[ "$nRet" -eq 1 ] || Fail "unsettled: status $nRet"
grep -q '^0 killed (0 by the time limit), 0 survived, 1 unsettled' <<<"$strOut" || Fail "unsettled: $strOut"
Untouched "unsettled"

# A kill by the whole program is judged on the restored source by the whole program too: a test the
# filter leaves out that fails there as well makes the kill no kill.
Mutate --work "$W" --only filtered-breaks-later-runs "$R/build" "$L"
Row filtered-breaks-later-runs unsettled
grep -q 'filtered-breaks-later-runs .*(killed by the whole program, but the restored source fails too, status 1)' \
    <<<"$strOut" || Fail "unsettled whole: no reason given: $strOut"
[ "$nRet" -eq 1 ] || Fail "unsettled whole: status $nRet"
Untouched "unsettled whole"

# A work directory inside the checkout: a second round starts while the first one's copies lie
# there, and neither takes the other's copies for source.
WIn="$R/mut-work"
rm -f "$MUTATE_TEST_STATE"/*
"$strMutate" --work "$WIn" --only hangs-said "$R/build" "$L" >"$T/out-first" 2>"$T/err-first" &
nFirst=$!
if WaitFor '[ -s "$MUTATE_TEST_STATE/running" ] || ! kill -0 "$nFirst" 2>/dev/null' &&
    [ -s "$MUTATE_TEST_STATE/running" ]; then
    "$strMutate" --work "$WIn" --only work-copied "$R/build" "$L" >"$T/out" 2>"$T/err"
    nRet=$?
    strOut=$(cat "$T/out")
    strErr=$(cat "$T/err")
    Row work-copied killed
    [ "$nRet" -eq 0 ] || Fail "work in the checkout: status $nRet: $strErr"
    [ -e "$MUTATE_TEST_STATE/work-copied" ] && Fail "work in the checkout: the copy holds the work directory"
else
    Fail "work in the checkout: the first round never ran: $(cat "$T/out-first" "$T/err-first")"
fi
kill -TERM "$nFirst" 2>/dev/null
{ wait "$nFirst"; } 2>/dev/null
WaitFor '! compgen -G "$WIn/mutate.*" >/dev/null' || Fail "work in the checkout: the copies stay"
rm -rf -- "$WIn"
Untouched "work in the checkout"

# A source that cannot be put back stops the round before the next mutant (listed after it).
Mutate --work "$W" --only source-unrestorable --only value-changed "$R/build" "$L"
[ "$nRet" -eq 3 ] || Fail "failed put-back: status $nRet"
grep -q 'value.sh could not be put back; the round stops' <<<"$strErr" || Fail "failed put-back: $strErr"
grep -q '^value-changed' <<<"$strOut" && Fail "failed put-back: the next mutant ran: $strOut"
Untouched "failed put-back"

# Stopped while a mutant runs: by TERM (said on stderr), and by SIGKILL (no word, and the round's
# processes end and remove the copies on their own). Either way the test, the child it started in
# a session of its own and its temporary directory go.
for strSignal in TERM KILL; do
    rm -f "$MUTATE_TEST_STATE"/*
    "$strMutate" --work "$W" --only hangs-said "$R/build" "$L" >"$T/out" 2>"$T/err" &
    nPid=$!
    if ! WaitFor '[ -s "$MUTATE_TEST_STATE/running" ] || ! kill -0 "$nPid" 2>/dev/null' ||
        [ ! -s "$MUTATE_TEST_STATE/running" ]; then
        Fail "$strSignal: the mutant never ran: $(cat "$T/out" "$T/err")"
        continue
    fi
    read -r nTestPid strSrc nChild strTmp <"$MUTATE_TEST_STATE/running"
    [ "$strSrc" != "$R" ] || Fail "$strSignal: the mutant ran in the checkout"
    [[ "$strSrc" == "$W"/mutate.* ]] || Fail "$strSignal: the copy $strSrc is not in $W"
    grep -q 'VALUE=1; setsid' "$strSrc/value.sh" || Fail "$strSignal: no mutant in the copy"
    [ "$(Fingerprint)" = "$strBefore" ] || Fail "$strSignal: the checkout holds the mutant"
    # A SIGKILL of the round reaches its workers too (a kill of the whole tree): none of them can
    # end the tests then, and what stays of the round does.
    vWorkers=()
    [ "$strSignal" = KILL ] && mapfile -t vWorkers < <(ps -o pid=,args= --ppid "$nPid" | awk '/ --worker /{ print $1 }')
    kill "-$strSignal" "$nPid" "${vWorkers[@]}"
    { wait "$nPid"; } 2>/dev/null
    nRet=$?
    if [ "$strSignal" = TERM ]; then
        [ "$nRet" -eq 130 ] || Fail "TERM: status $nRet"
        grep -q '^mutate.sh: interrupted; the checkout was never changed; the copies are removed$' "$T/err" ||
            Fail "TERM: not said on stderr: $(cat "$T/err")"
    fi
    WaitFor '! kill -0 "$nTestPid" 2>/dev/null' || Fail "$strSignal: the test run outlived the round"
    WaitFor '! kill -0 "$nChild" 2>/dev/null' || { Fail "$strSignal: the test's child outlived the round"; kill -KILL "$nChild"; }
    WaitFor '[ ! -e "$strTmp" ]' || Fail "$strSignal: the test's temporary directory stays"
    WaitFor '! compgen -G "$W/mutate.*" >/dev/null' || Fail "$strSignal: the copies stay"
    Untouched "$strSignal"
done

[ "$nFailed" -eq 0 ] && echo "all passed"
[ "$nFailed" -eq 0 ]
