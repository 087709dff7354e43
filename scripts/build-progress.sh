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
# The count comes from dry runs of the goal. One dry run alone stops at each library (or object) it
# would build first: the sub-make of a program that links it finds no rule for a file that does not
# exist yet, and a library that exists but would be linked anew looks current to the programs that
# link it. So each further dry run pretends (-W) that what the earlier ones would build or found
# missing has just been made, until nothing new turns up; the count is every step any of them lists,
# once. make hands -W to no sub-make, so it goes into the MAKE the build's recipes start them with.
count_steps() {
  local -A steps=() assumed=()
  local abs line file linked="" pass new make_prog
  local missing_re="No rule to make target '([^']+)'"
  local link_re='^cd ([^ ]+) && .*cmake_link_script'
  abs=$(cd "$build" && pwd) || return 0
  make_prog=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
  make_prog=${make_prog:-make}
  for pass in 1 2 3 4 5 6 7 8; do
    local what_if="$make_prog"
    for file in "${!assumed[@]}"; do
      what_if+=" -W $file"
    done
    new=0
    while IFS= read -r line; do
      if [[ $line =~ $missing_re ]]; then
        file=${BASH_REMATCH[1]}
      elif [[ $line =~ ($step_line)[^\"]* ]]; then
        steps[${BASH_REMATCH[0]}]=1
        [[ ${BASH_REMATCH[0]} == Linking* ]] && linked=${BASH_REMATCH[0]##* }
        continue
      elif [[ -n $linked && $line =~ $link_re ]]; then
        file=${BASH_REMATCH[1]}/$linked
        file=${file#"$abs"/}
        linked=""
      else
        continue
      fi
      if [[ -z ${assumed[$file]+set} ]]; then
        assumed[$file]=1
        new=1
      fi
    done < <(cmake --build "$build" "${target_args[@]}" -- -n -k "MAKE=$what_if" 2>&1)
    (( new )) || break
  done
  echo "${#steps[@]}"
}
total=$(count_steps)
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
