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
cat >"$R/make-test.sh" <<'SH'
mkdir -p "$(dirname "$2")" && { echo '#!/bin/sh'; echo "SRC='$1'"; cat "$1/value.sh" "$1/check.sh"; } >"$2" && chmod +x "$2"
SH
printf '# the value\nVALUE=0\n' >"$R/value.sh"
printf '/build/\n' >"$R/.gitignore"
git -C "$R" init -q && git -C "$R" add . &&
    git -C "$R" -c user.name=t -c user.email=t@t commit -q -m fake || exit 1
printf '# the value\nVALUE=1\n' >"$R/value.sh"
cat >"$R/check.sh" <<'SH'
# A mutant may leave state behind that fails every later run, as a stale file or lock would.
[ -e "$MUTATE_TEST_STATE/broken" ] && exit 1
[ "$VALUE" = 1 ]
SH
cmake -S "$R" -B "$R/build" >/dev/null || exit 1

L="$T/list.txt"
{
    printf '# NAME FILE PROGRAM TEXT REPLACEMENT\n'
    printf 'source-unrestorable\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=2; rm "$SRC/value.sh"; mkdir "$SRC/value.sh"\n'
    printf 'value-changed\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=2\n'
    printf 'comment-changed\tvalue.sh\ttests_fake:*All*\t# the value\t# a value\n'
    printf 'hangs\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; exec sleep infinity\n'
    printf 'breaks-later-runs\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; : >"$MUTATE_TEST_STATE/broken"; exit 1\n'
    printf 'hangs-said\tvalue.sh\ttests_fake\tVALUE=1\tVALUE=1; echo "$$ $SRC" >"$MUTATE_TEST_STATE/running"; exec sleep infinity\n'
} >"$L"

Fingerprint() {
    (cd "$R" && git status --porcelain --ignored && sha256sum .git/index && git rev-parse HEAD &&
        find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha256sum)
}
strBefore=$(Fingerprint)
Untouched() {
    [ "$(Fingerprint)" = "$strBefore" ] || Fail "$1: the checkout changed"
    compgen -G "$T/.mutate.*" >/dev/null && Fail "$1: the copies were left behind: $(ls -d "$T"/.mutate.*)"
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

# A kill and a survivor, two at once; the survivor decides the status.
Mutate --jobs 2 --only value-changed,comment-changed "$R/build" "$L"
Row value-changed killed
Row comment-changed survived
[ "$nRet" -eq 1 ] || Fail "kill and survivor: status $nRet"
grep -q '^1 killed (0 by the time limit), 1 survived, 0 unsettled' <<<"$strOut" || Fail "kill and survivor: $strOut"
Untouched "kill and survivor"

# A hang is a kill by the time limit, told apart from a failed test.
Mutate --timeout 2 --only hangs "$R/build" "$L"
Row hangs "killed by the time limit"
[ "$nRet" -eq 0 ] || Fail "hang: status $nRet"
Untouched "hang"

# A kill whose tests fail on the restored source as well is no kill.
Mutate --only breaks-later-runs "$R/build" "$L"
Row breaks-later-runs unsettled
grep -q 'breaks-later-runs .*(killed, but the restored source fails too, status 1)' <<<"$strOut" ||
    Fail "unsettled: no reason given: $strOut"
[ "$nRet" -eq 1 ] || Fail "unsettled: status $nRet"
grep -q '^0 killed (0 by the time limit), 0 survived, 1 unsettled' <<<"$strOut" || Fail "unsettled: $strOut"
Untouched "unsettled"

# A source that cannot be put back stops the round before the next mutant (listed after it).
Mutate --only source-unrestorable --only value-changed "$R/build" "$L"
[ "$nRet" -eq 3 ] || Fail "failed put-back: status $nRet"
grep -q 'value.sh could not be put back; the round stops' <<<"$strErr" || Fail "failed put-back: $strErr"
grep -q '^value-changed' <<<"$strOut" && Fail "failed put-back: the next mutant ran: $strOut"
Untouched "failed put-back"

# Stopped while a mutant runs: by TERM (said on stderr), and by SIGKILL (no word, and the round's
# processes end and remove the copies on their own).
for strSignal in TERM KILL; do
    rm -f "$MUTATE_TEST_STATE"/*
    "$strMutate" --only hangs-said "$R/build" "$L" >"$T/out" 2>"$T/err" &
    nPid=$!
    if ! WaitFor '[ -s "$MUTATE_TEST_STATE/running" ] || ! kill -0 "$nPid" 2>/dev/null' ||
        [ ! -s "$MUTATE_TEST_STATE/running" ]; then
        Fail "$strSignal: the mutant never ran: $(cat "$T/out" "$T/err")"
        continue
    fi
    read -r nTestPid strSrc <"$MUTATE_TEST_STATE/running"
    [ "$strSrc" != "$R" ] || Fail "$strSignal: the mutant ran in the checkout"
    grep -q 'VALUE=1; echo' "$strSrc/value.sh" || Fail "$strSignal: no mutant in the copy"
    [ "$(Fingerprint)" = "$strBefore" ] || Fail "$strSignal: the checkout holds the mutant"
    kill "-$strSignal" "$nPid"
    { wait "$nPid"; } 2>/dev/null
    nRet=$?
    if [ "$strSignal" = TERM ]; then
        [ "$nRet" -eq 130 ] || Fail "TERM: status $nRet"
        grep -q '^mutate.sh: interrupted; the checkout was never changed; the copies are removed$' "$T/err" ||
            Fail "TERM: not said on stderr: $(cat "$T/err")"
    fi
    WaitFor '! kill -0 "$nTestPid" 2>/dev/null' || Fail "$strSignal: the test run outlived the round"
    WaitFor '! compgen -G "$T/.mutate.*" >/dev/null' || Fail "$strSignal: the copies stay"
    Untouched "$strSignal"
done

[ "$nFailed" -eq 0 ] && echo "all passed"
[ "$nFailed" -eq 0 ]
