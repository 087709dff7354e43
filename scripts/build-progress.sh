#!/usr/bin/env bash
# Builds a configured tree with at most JOBS jobs and says its progress over the whole build.
# Usage: scripts/build-progress.sh [--quiet] BUILD_DIR JOBS LOG [TARGET...]
#
# Everything the build prints goes to LOG. On the console: the count of objects and programs to build,
# each tenth of it as it is passed ("  10% (24 of 234)"), and, unless --quiet, whatever the compiler
# and make say beyond their step lines (warnings, errors, the rule that failed) as it comes. With
# --quiet the last lines of LOG are shown when the build fails. A named TARGET is said once built.
# The status is the build's.
set -uo pipefail
quiet=0
if [ "${1:-}" = "--quiet" ]; then
  quiet=1
  shift
fi
build=${1:?usage: build-progress.sh [--quiet] BUILD_DIR JOBS LOG [TARGET...]}
jobs=${2:?usage: build-progress.sh [--quiet] BUILD_DIR JOBS LOG [TARGET...]}
log=${3:?usage: build-progress.sh [--quiet] BUILD_DIR JOBS LOG [TARGET...]}
shift 3
targets=("$@")
target_args=()
[ ${#targets[@]} -gt 0 ] && target_args=(--target "${targets[@]}")
: > "$log" || exit 1

# The build's progress over the whole build: a dry run counts the objects to compile and the programs
# and libraries to link, and each of them the build reports is one step of that count. make's own
# percentages are not used: they are each target's, so they reach 100 % while other targets still
# compile. A step is said when it starts, so a step counts as done once the next one starts, and 100 %
# only when the build has ended well. Read by bash line by line, since awk (mawk) holds a pipe's lines
# back in its buffer.
step_line='Building C(XX)? object|Linking '
# make's own lines: its steps and its walk through the directories. Everything else is the compiler's,
# or make's word of a rule that failed.
noise='^(\[ *[0-9]+%\] |g?make(\[[0-9]+\])?: (Entering|Leaving) directory|Consolidate compiler generated dependencies|Scanning dependencies of target)'
# Each goal's dry run lists the libraries it needs again, and stops where a library it would have built
# is missing: keep going, and count each step once.
total=$(cmake --build "$build" "${target_args[@]}" -- -n -k 2>/dev/null | grep -oE "($step_line)[^\"]*" |
  sort -u | wc -l || true)
total=${total:-0}

progress() {
  local line steps=0 pct next=10 said=" "
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$log"
    if [[ $line =~ Built\ target\ ([A-Za-z0-9_]+)$ ]] && [[ " ${targets[*]} " == *" ${BASH_REMATCH[1]} "* ]]; then
      [[ $said == *" ${BASH_REMATCH[1]} "* ]] || printf '   built %s\n' "${BASH_REMATCH[1]}"
      said+="${BASH_REMATCH[1]} "
      continue
    fi
    if [[ $line =~ $step_line ]]; then
      steps=$(( steps + 1 ))
      (( total > 0 )) || continue
      pct=$(( steps > total ? 99 : 100 * (steps - 1) / total ))
      if (( pct >= next )); then
        printf '   %3d%% (%d of %d)\n' "$pct" "$(( steps - 1 ))" "$total"
        next=$(( (pct / 10 + 1) * 10 ))
      fi
      continue
    fi
    (( quiet )) || [[ $line =~ $noise ]] || printf '%s\n' "$line"
  done
}

if (( total > 0 )); then
  echo "   $total objects and programs to build (at most $jobs at a time; the whole output in $log)"
else
  echo "   up to date"
fi
cmake --build "$build" -j "$jobs" "${target_args[@]}" 2>&1 | progress
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  if (( quiet )); then
    tail -n 30 "$log"
  fi
  echo "build of $build failed (status $status); the whole output is in $log" >&2
  exit "$status"
fi
(( total > 0 )) && printf '   100%% (%d of %d)\n' "$total" "$total"
exit 0
