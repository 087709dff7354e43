#!/usr/bin/env bash
# Random damage to a simulated host's files beside the tools' commands, in a built tree (the
# sanitizer build finds the most). Each round makes a host, edits its files at random (cuts them,
# writes garbage, puts huge numbers or drops keys in host.json, swaps a file for a symlink, a FIFO
# or a directory, links one of its files or directories to someone's files beside it, asks qksim
# for odd sizes and fault rules), then runs one command of qkprofiler, qklogger or qksim, or a qksim
# command line of hostile values (non-numbers, huge, negative, dotted, empty, 5,000 bytes; an empty
# or foreign host name). A round is flagged when the command dies by a signal, a sanitizer reports,
# it hangs, it ends with a status its program does not document, or anything changed outside the
# host (someone's files beside it, a host's files at the root); the host, the command and its output
# are kept under the findings directory.
# With FUZZ_HOST_DURING=1 one more edit lands while the command runs (files cut or swapped under
# a running program, mapped files cut below what it maps).
# Usage: scripts/fuzz-host.sh BUILD_DIR [SECONDS (default 1800)] [SEED] [FINDINGS_DIR]
set -uo pipefail
build=$(cd "${1:?usage: fuzz-host.sh BUILD_DIR [SECONDS] [SEED] [FINDINGS_DIR]}" && pwd)
seconds=${2:-1800}
seed=${3:-$$}
RANDOM=$seed
qksim=$build/sim/qksim
qkprofiler=$build/profiler/qkprofiler
qklogger=$build/logger/qklogger
for p in "$qksim" "$qkprofiler" "$qklogger"; do
  [ -x "$p" ] || { echo "fuzz-host: $p is not built" >&2; exit 2; }
done
# A directory of its own in the temporary directory (TMPDIR, else /tmp), never a fixed name.
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-host.XXXXXX") || { echo "fuzz-host: no work directory" >&2; exit 2; }
findings=${4:-$work/findings}
mkdir -p "$findings"
trap 'rm -rf "$work/round"' EXIT
# A hang is a command that outlives this by far, however loaded the machine.
hang_s=120
during=${FUZZ_HOST_DURING:-0}
# Sanitizer findings are kept in the output; a leak is one too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-intercept_tls_get_addr=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# Runs qksim for an edit; one that dies, hangs or reports under a sanitizer is a finding too
# (written to $work/round/edit-finding).
run_qksim() {
  timeout -s KILL "$hang_s" "$qksim" "$@" > /dev/null 2> "$work/round/qksim-err"
  local status=$?
  if [ "$status" -gt 128 ] || grep -qE "AddressSanitizer|LeakSanitizer|runtime error:" "$work/round/qksim-err"; then
    { echo "qksim $* ended $status"; cat "$work/round/qksim-err"; } >> "$work/round/edit-finding"
  fi
}

pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
big() { echo $(( (RANDOM << 30) | (RANDOM << 15) | RANDOM )); }

# --- edits of the host at $h ---------------------------------------------------------------
host_files() {
  local f
  for f in host.json state.bin dict.txt host.lock host.json.tmp mem/die0.mem mem/die1.mem mem/die3.mem; do
    echo "$h/$f"
  done
}

# Whether the path below the host is reached through no link of the host's (a link an edit planted,
# to someone's files beside it or anywhere else): the script's own edits never go through one, or
# they would change what is not the host's and then report the damage as a program's.
parents_unlinked() {
  local p
  p=$(dirname "$1")
  while [ "$p" != "$h" ] && [ "$p" != "/" ] && [ "$p" != "." ]; do
    [ -L "$p" ] && return 1
    p=$(dirname "$p")
  done
  return 0
}

# A regular file of the host itself: no link, and none on the way to it.
own_file() { [ -f "$1" ] && [ ! -L "$1" ] && parents_unlinked "$1"; }

edit_truncate() {
  local f size
  f=$(pick $(host_files))
  own_file "$f" || return 0
  size=$(stat -c %s "$f")
  case $((RANDOM % 6)) in
    0) size=0 ;;
    1) size=$((RANDOM % 200)) ;;
    2) size=4096 ;;
    3) size=$((size / 2)) ;;
    4) size=$((size > 0 ? size - 1 : 0)) ;;
    5) size=$((size + RANDOM)) ;;
  esac
  echo "truncate -s $size ${f#"$h"/}"
  truncate -s "$size" "$f"
}

# A file the programs keep mapped (the state, a die's memory), cut below what they map: run while
# a command runs, its next access past the new end must not end it by a signal.
edit_cut_mapped() {
  local f size
  f=$h/$(pick state.bin mem/die0.mem mem/die1.mem)
  own_file "$f" || return 0
  size=$(stat -c %s "$f")
  size=$(pick 0 4096 $((size / 2)) $((size > 4096 ? size - 4096 : 0)))
  echo "cut mapped ${f#"$h"/} to $size"
  truncate -s "$size" "$f"
}

edit_garbage() {
  local f size at n
  f=$(pick $(host_files))
  own_file "$f" || return 0
  size=$(stat -c %s "$f")
  [ "$size" -gt 0 ] || size=1
  # Sparse die memory: its start (registers, rings) matters most.
  [ "$size" -gt 67108864 ] && size=67108864
  at=$(( ($(big) % size) ))
  n=$((1 + RANDOM % 64))
  echo "garbage $n bytes at $at of ${f#"$h"/}"
  head -c "$n" /dev/urandom | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
}

edit_number() {
  local f=$h/host.json n
  own_file "$f" || return 0
  n=$(pick 4294967295 4294967296 -1 -2147483649 18446744073709551615 99999999999999999999999 1e308 -0 0.5 \
           2147483647 65535 256 241 9 8 5)
  # The k-th number of the file.
  local k=$((1 + RANDOM % 40))
  echo "number #$k of host.json = $n"
  awk -v k="$k" -v n="$n" '{
      out = ""
      while (match($0, /-?[0-9]+(\.[0-9]+)?/)) {
        c++
        out = out substr($0, 1, RSTART - 1) (c == k ? n : substr($0, RSTART, RLENGTH))
        $0 = substr($0, RSTART + RLENGTH)
      }
      print out $0
    }' "$f" > "$f.edit" && mv "$f.edit" "$f"
}

edit_drop_key() {
  local f=$h/host.json lines k
  own_file "$f" || return 0
  lines=$(wc -l < "$f")
  [ "$lines" -gt 0 ] || return 0
  k=$((1 + RANDOM % lines))
  echo "drop line $k of host.json: $(sed -n "${k}p" "$f" | tr -d '\n' | head -c 60)"
  sed -i "${k}d" "$f"
}

edit_value_kind() {
  # A value of another kind for a key: a string, an object, an array, null.
  local f=$h/host.json key v
  own_file "$f" || return 0
  local keys
  mapfile -t keys < <(grep -o '"[a-z_0-9]*":' "$f" | sort -u)
  [ ${#keys[@]} -gt 0 ] || return 0
  key=$(pick "${keys[@]}")
  v=$(pick '"x"' '{}' '[]' 'null' 'true' '[1,2,3]' '{"a":1}' '""' "\"$(head -c 3000 /dev/zero | tr '\0' 'A')\"")
  echo "host.json: $key -> ${v:0:20}"
  awk -v key="$key" -v v="$v" 'index($0, key) && !done { sub(/:.*$/, ": " v (/,[[:space:]]*$/ ? "," : "")); done = 1 } { print }' \
    "$f" > "$f.edit" && mv "$f.edit" "$f"
}

edit_swap() {
  # A file becomes another kind of file.
  local f
  f=$(pick $(host_files) "$h/mem" "$h/dev")
  parents_unlinked "$f" || return 0
  rm -rf "$f"
  mkdir -p "$(dirname "$f")"
  case $((RANDOM % 7)) in
    0) ln -s "$f" "$f"; echo "symlink loop at ${f#"$h"/}" ;;
    1) ln -s /nonexistent/x "$f"; echo "dangling symlink at ${f#"$h"/}" ;;
    2) ln -s /dev/zero "$f"; echo "symlink to /dev/zero at ${f#"$h"/}" ;;
    3) ln -s /dev/null "$f"; echo "symlink to /dev/null at ${f#"$h"/}" ;;
    4) mkfifo "$f"; echo "FIFO at ${f#"$h"/}" ;;
    5) mkdir -p "$f"; echo "directory at ${f#"$h"/}" ;;
    6) ln -s "$h" "$f"; echo "symlink to the host at ${f#"$h"/}" ;;
  esac
}

# A link from the host to someone's files beside it: nothing may be written, emptied or created there.
edit_link_out() {
  local f
  f=$(pick mem dev mem/die0.mem mem/die0.core0.journal mem/die0.mcu.lock dict.txt host.lock state.bin)
  parents_unlinked "$h/$f" || return 0
  rm -rf "${h:?}/$f"
  mkdir -p "$(dirname "$h/$f")"
  case $f in
    mem|dev) ln -s "$work/round/theirs" "$h/$f" ;;
    *) ln -s "$work/round/theirs/keep.txt" "$h/$f" ;;
  esac
  echo "link ${f} to someone's files"
}

# What lies outside the host: someone's directory beside it, and whether the root holds a host's
# files (a qksim that took an empty name would put them there).
outside() {
  find "$work/round/theirs" -printf '%P %y %s\n' 2>/dev/null | sort
  md5sum "$work/round/theirs/keep.txt" "$work/round/theirs/die0.mem" 2>/dev/null
  ls -d /host.json /state.bin /mem /dict.txt 2>/dev/null
}

# A value no option of qksim can honour, or one at the edge of a range.
hostile() {
  pick abc 1e3 3.6 "" 0 -1 -5 1 7 8 100 150 100.5 255 256 4096 4097 4294967295 4294967296 \
       18446744073709551616 600000000 600000001 255.255.255 3.6.2 0x 0x10 010 " 1" none 0,99 1,2,3 24 28 \
       "$(head -c 5000 /dev/zero | tr '\0' 7)"
}

# A qksim command line of hostile values; sets cmd. An empty host name runs as nobody where this
# script runs as root, so that a qksim that took it could not write to the root directory.
qksim_line() {
  local verb dir opts
  verb=$(pick create run ring journal mem trace trace-journal set fault plug unplug show)
  dir=$(pick "$h" "$h" "$h" "$h" "$work/round/theirs" "$work/round/theirs/keep.txt" "$h/mem" "" "$h/new")
  opts=(--bytes --seconds --rate --die --cores --core --addr --pos --card --card-status --vf-enable --clocks \
        --ai-load --dsp-load --msg-rate --odsp-bitmap --vf-only --fw-clock-ns --step-ms --stuck-reg --unsupported \
        --value --offset -n --after --errno --code --cmd --flag --cards --dies --vfs --pci-functions --serial \
        --capability --driver-version --work-mode --period-ms --periods --burst --pcie --dev)
  cmd=("$qksim" "$verb" "$dir")
  for _ in $(seq $((1 + RANDOM % 3))); do cmd+=("$(pick "${opts[@]}")" "$(hostile)"); done
  [ "$verb" = fault ] && cmd+=(--kind "$(pick delay field reply_flag read_length errcode errno sharemem_length)")
  # Taken whole, these run until stopped: a second --seconds is refused with the rest.
  case $verb in run|trace) cmd+=(--seconds 1) ;; esac
  if [ -z "$dir" ] && [ "$(id -u)" = 0 ]; then
    cmd=(setpriv --reuid=65534 --regid=65534 --clear-groups "${cmd[@]}")
  fi
}

edit_qksim() {
  # qksim's own commands with odd numbers; they may refuse, never crash.
  local args
  case $((RANDOM % 8)) in
    0) args=(set "$h" --card $((RANDOM % 3)) --card-status "$(pick 0 1 255 4294967295 -1)") ;;
    1) args=(set "$h" --vf-enable "$(pick none 0 0,1,2 7 8 0,0,0 4294967295)") ;;
    2) args=(set "$h" --clocks "$(pick 0 1,1 4294967296 1000000,0,5 abc)") ;;
    3) args=(set "$h" --die "$(pick 0 1 3 9)" --ai-load "$(pick 0 100 101 -1)" --msg-rate "$(pick 1,2 4294967295 0)") ;;
    4) args=(fault "$h" --kind "$(pick errno field delay read_length sharemem_length reply_flag errcode node_missing)"
             --value "$(pick 0 1 4096 4294967295 100000)" --offset "$(pick 0 4 24 48 4096 65535)"
             --when "$(pick once always every)") ;;
    5) args=(plug "$h" --preset "$(pick kw100 kx100)" --vfs "$(pick 0 7 8 4294967295)") ;;
    6) args=(unplug "$h" --dev "$(pick 0 1 2 239 4294967295)") ;;
    7) args=(ring "$h" --die "$(pick 0 1 5)" --pos "$(pick 0 4095 4294967295)") ;;
  esac
  echo "qksim ${args[*]}"
  run_qksim "${args[@]}"
}

make_host() {
  local args=(create "$h" --preset "$(pick kw100 kx100 kw100-4die mixed)")
  case $((RANDOM % 4)) in
    0) args+=(--cards "$(pick 0 1 2 240 241 4294967295)") ;;
    1) args+=(--vfs "$(pick 0 7 8 4294967295)" --pci-functions "$(pick 1 8 9)") ;;
    2) args+=(--dies "$(pick 1 4 5 0)") ;;
    3) ;;
  esac
  echo "qksim ${args[*]}"
  run_qksim "${args[@]}"
  [ -d "$h" ] || run_qksim create "$h" --preset kw100
}

# --- one command, and what it may end with ---------------------------------------------------
# Sets cmd (the argument vector), allowed (statuses), and interrupt (send SIGINT after 2 s).
choose_command() {
  interrupt=0
  case $((RANDOM % 15)) in
    0) cmd=("$qkprofiler" list); allowed="0 1 100" ;;
    1) cmd=("$qkprofiler" fmon --loop 2,100); allowed="0 1 100" ;;
    2) cmd=("$qkprofiler" video "$((RANDOM % 6))"); allowed="0 1 100" ;;
    3) cmd=("$qkprofiler" vgpu video "$(pick list 0 4 5)"); allowed="0 1 100" ;;
    4) cmd=("$qkprofiler" list --loop 3,50); allowed="0 1 100" ;;
    5) cmd=("$qklogger" --dump "$(pick smcu vemcu0 cmcu x)"); allowed="0 1 99" ;;
    6|7) cmd=("$qklogger" --dict "$h/dict.txt"); allowed="0 1 3 99"; interrupt=1 ;;
    8) cmd=("$qksim" show "$h"); allowed="0 1 2" ;;
    9) cmd=("$qksim" mem "$h" --die "$(pick 0 1 3)" --addr "$(pick 0 4096 4294967295 137507110911)" --bytes "$(pick 1 4096 65536)")
       allowed="0 1 2" ;;
    10) cmd=("$qksim" run "$h" --bytes "$(pick 1 4096 1000000)" --die "$(pick 0 1)"); allowed="0 1 2" ;;
    # Without a card the supervisor waits for one until it is stopped.
    11) cmd=("$qkprofiler" list --hotplug --loop 2,50); allowed="0 1 100"; interrupt=1 ;;
    # qksim's own command lines: refused (2) or failed (1), never a crash, a hang or a write outside.
    12|13|14) qksim_line; allowed="0 1 2" ;;
  esac
}

round() {
  rm -rf "$work/round"
  mkdir -p "$work/round/run" "$work/round/theirs"
  h=$work/round/host
  echo precious > "$work/round/theirs/keep.txt"
  echo precious > "$work/round/theirs/die0.mem"
  local log=$work/round/edits status out=$work/round/out err=$work/round/err before
  {
    make_host
    for _ in $(seq $((1 + RANDOM % 3))); do
      "$(pick edit_truncate edit_garbage edit_number edit_number edit_drop_key edit_value_kind edit_swap edit_qksim \
              edit_link_out)"
    done
  } > "$log" 2>&1
  # Taken after the edits: they write through the links they find, the command must not.
  before=$(outside)
  choose_command
  # Damage while a command runs: every command is stopped as a collection is, a loop runs longer.
  if [ "$during" = 1 ]; then
    interrupt=1
    [ "${cmd[1]}" = fmon ] && cmd=("$qkprofiler" fmon --loop 40,100)
  fi
  printf '{"log_base_path": "%s"}\n' "$work/round/logs" > "$work/round/qklog.json"
  (
    cd "$work/round/run" || exit 1
    export QKTOOLS_SIM=$h QKLOG_CFG_NAME=$work/round/qklog.json
    if [ "$interrupt" = 1 ]; then
      timeout -s KILL "$hang_s" "${cmd[@]}" < /dev/null > "$out" 2> "$err" &
      pid=$!
      # The stop goes to the tool once it catches SIGINT (a signal before its main has run would
      # end any program), then at a random moment of its run; timeout ends with the tool's status.
      tool=""
      for _ in $(seq $((hang_s * 20))); do
        [ -n "$tool" ] || tool=$(pgrep -P "$pid" | head -n 1)
        if [ -n "$tool" ]; then
          caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$tool/status" 2>/dev/null)
          [ -z "$caught" ] && break   # it has ended
          (( 0x$caught & 2 )) && break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      sleep "0.$((RANDOM % 10))"
      if [ "$during" = 1 ]; then
        { echo -n "during the run: "; "$(pick edit_truncate edit_cut_mapped edit_cut_mapped edit_garbage edit_swap edit_number)"; } >> "$log" 2>&1
        sleep "0.$((RANDOM % 10))"
      fi
      [ -n "$tool" ] && kill -INT "$tool" 2>/dev/null
      wait "$pid"
    else
      timeout -s KILL "$hang_s" "${cmd[@]}" < /dev/null > "$out" 2> "$err"
    fi
  )
  status=$?
  local why=""
  if [ -s "$work/round/edit-finding" ]; then
    why="qksim edit: $(head -n 1 "$work/round/edit-finding")"
    cat "$work/round/edit-finding" >> "$err"
  elif [ "$(outside)" != "$before" ]; then
    why="wrote outside the host: $(diff <(echo "$before") <(outside) | tr '\n' ' ' | head -c 300)"
  elif [ "$status" = 137 ]; then
    why="hang (killed after ${hang_s} s)"
  elif grep -qE "AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer" "$err"; then
    why="sanitizer report"
  elif [ "$status" -gt 128 ] && [ "$status" != 141 ] && ! { [ "$interrupt" = 1 ] && [ "$status" = 130 ]; }; then
    # 130: the SIGINT sent, taken as a stop and then ended by, as every stop signal ends a program
    why="signal $((status - 128))"
  elif [[ " $allowed " != *" $status "* ]]; then
    why="status $status, not one of $allowed"
  fi
  rounds=$((rounds + 1))
  # Every round in one line: what a run did can be read after it.
  echo "$rounds status $status: $(tr '\n' ';' < "$log") -> ${cmd[*]##*/}" >> "$findings/rounds.log"
  if [ -n "$why" ]; then
    found=$((found + 1))
    local keep=$findings/$found
    mkdir -p "$keep"
    cp "$log" "$keep/edits"
    printf '%q ' "${cmd[@]}" > "$keep/command"
    echo >> "$keep/command"
    cp "$out" "$keep/stdout"; cp "$err" "$keep/stderr"
    echo "$why" > "$keep/why"
    # The die memory is sparse and huge: the rest of the host is kept whole.
    tar -C "$work/round" --sparse -cf "$keep/host.tar" host 2>/dev/null
    echo "== finding $found (round $rounds): $why: ${cmd[*]##*/}"
    sed 's/^/     /' "$log"
  fi
}

rounds=0
found=0
end=$(( $(date +%s) + seconds ))
echo "== fuzz-host: $build for $seconds s, seed $seed, findings under $findings"
while [ "$(date +%s)" -lt "$end" ]; do
  round
done
echo "== fuzz-host: $rounds rounds, $found findings"
rm -rf "$work/round"
[ "$found" = 0 ]
