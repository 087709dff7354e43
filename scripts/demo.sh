#!/usr/bin/env bash
# A short tour against a simulated host; needs no card.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}   # the build's jobs at most
src=$(cd "$(dirname "$0")/.." && pwd)

# Whatever step stops the tour, its last line names that step: a full disk otherwise ends it with
# only the message of the command that met it (mktemp's, say), and no word of what the tour was doing.
step="making the build directory $build"
work=""
pids=()
finished=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
}
on_exit() {
  local status=$?
  cleanup
  if [ "$status" -ne 0 ] && [ "$finished" -eq 0 ]; then
    echo "demo: failed while $step (status $status)" >&2
  fi
}
trap on_exit EXIT

# Only the programs the tour runs are built; what the compiler and make say goes to a log.
mkdir -p "$build"
log=$build/demo-build.log
step="configuring the build (see $log)"
echo "== Building the programs (RelWithDebInfo, in $build, $jobs jobs at most; compiler output in $log)"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >"$log" 2>&1; then
  tail -n 30 "$log"
  exit 1
fi
targets=()
available=$(cmake --build "$build" --target help 2>/dev/null || true)
for t in qklogger qksim_tool qkprofiler qkrdma_test qk_rdma_standins; do
  grep -qw "$t" <<<"$available" && targets+=("$t")
done
step="building the programs (see $log)"
if [ ${#targets[@]} -gt 0 ]; then
  "$src/scripts/build-progress.sh" --quiet "$build" "$jobs" "$log" "${targets[@]}" || exit 1
fi
echo

if [ ! -x "$build/logger/qklogger" ] || [ ! -x "$build/sim/qksim" ]; then
  cat <<'MSG'
The demo will show, once the programs are built:
  - a simulated host made by qksim (cards, dies, MCU log rings),
  - qklogger collecting the firmware logs for a few seconds into a dated log tree,
  - that tree, and one enciphered chunk deciphered,
  - qkprofiler list: the cards and dies of that host.
The programs are not part of this build yet.
MSG
  finished=1
  exit 0
fi

qksim=$build/sim/qksim
qklogger=$build/logger/qklogger
step="making the demo's work directory under ${TMPDIR:-/tmp}"
work=$(mktemp -d "${TMPDIR:-/tmp}/qk-demo.XXXXXX")
host=$work/host
failed=()   # steps that ran but did not do what the tour shows

step="making the simulated host"
echo "== A simulated host: a KW100-family card of two dies and a KX100-family card"
"$qksim" create "$host" --preset mixed
"$qksim" show "$host"
# One ring of 512 KiB and one whose positions are about to pass 2^32.
"$qksim" ring "$host" --die 0 --cores 3 --ring512 --pos 0x7F000
"$qksim" ring "$host" --die 1 --cores 5 --pos 0xFFFF0000

echo
step="collecting the firmware logs"
echo "== Firmware activity: every MCU core logs 256 KiB/s; qklogger collects for 5 s"
key=$(openssl rand -hex 16)
printf '%s\n' "$key" > "$work/log.key"
chmod 600 "$work/log.key"   # a key others may read is used, but said
# Four workers: one alone cannot keep 75 busy cores within its queue of 101 chunks and would
# drop (and say so on standard error).
cat > "$work/qklog.json" <<JSON
{ "log_base_path": "$work/logs", "each_logfile_size": 4194304, "logfile_bak_cnt": 3, "thread_num": 4,
  "log_key_file": "$work/log.key" }
JSON
"$qksim" run "$host" --rate 262144 --seconds 6 &
pids+=($!)
QKTOOLS_SIM=$host QKLOG_CFG_NAME=$work/qklog.json "$qklogger" &
collector=$!
pids+=("$collector")
sleep 5
kill -TERM "$collector"
wait "$collector" || true
wait

echo
step="showing the log tree"
echo "== The log tree (first files of $(find "$work/logs" -name '*.bin*' | wc -l))"
(cd "$work/logs" && find . -name '*.bin*' -size +0 | sort > "$work/tree" && head -n 12 "$work/tree" | xargs ls -l | awk '{print $5, $NF}')

echo
# Die 0 of the host is device 0, die 0 in the tree; its core 0 is the SMCU.
file=$(find "$work/logs" -path '*/dev0/die0/smcu/smcu_0.bin' | head -n 1)
step="deciphering the first chunk"
echo "== The first chunk of ${file#"$work/logs/"}, deciphered with openssl (AES-128-ECB)"
decipher() { openssl enc -d -aes-128-ecb -nopad -K "$key"; }
read -r tag code offset len < <(head -c 16 "$file" | decipher | od -An -tx4 -w16)
printf 'head: tag 0x%s  core id code 0x%s  read offset 0x%s  length 0x%s\n' "$tag" "$code" "$offset" "$len"
len=$((16#$len))
padded=$(( (len + 15) / 16 * 16 ))
# Whole files between the steps: a reader that stops early must not fail a writer under pipefail.
head -c $((16 + padded)) "$file" | tail -c "$padded" | decipher > "$work/chunk.padded"
head -c "$len" "$work/chunk.padded" > "$work/chunk"
echo "payload, first records:"
head -c 128 "$work/chunk" | od -Ax -tx1z -v
"$qksim" journal "$host" --die 0 --core 0 > "$work/journal.all"
head -c "$len" "$work/journal.all" > "$work/journal"
if cmp -s "$work/chunk" "$work/journal"; then
  echo "the chunk equals the first $len bytes that core wrote (qksim journal)"
else
  echo "the chunk differs from qksim journal"
  failed+=("the deciphered chunk against qksim journal")
fi

echo
if [ -x "$build/profiler/qkprofiler" ]; then
  step="listing the cards"
  echo "== qkprofiler list: the same host's cards and dies"
  QKTOOLS_SIM=$host "$build/profiler/qkprofiler" list || failed+=("qkprofiler list (status $?)")
else
  echo "(qkprofiler is not part of this build yet)"
fi

echo
rdma=$build/tests/qkrdma_test
if [ -x "$rdma" ]; then
  step="running the RDMA write test"
  echo "== The RDMA write bandwidth engine: a server and a client on the simulated host's software RDMA device"
  port=$(( 20000 + RANDOM % 20000 ))
  args=(-d qkrdma0 -F --report_gbits -s 65536 -n 2000 -p "$port")
  QKTOOLS_SIM=$host "$rdma" "${args[@]}" > "$work/rdma-server.out" 2>&1 &
  server=$!
  pids+=("$server")
  # The client connects once the server listens.
  hexport=$(printf ':%04X ' "$port")
  for _ in $(seq 200); do
    awk '$4 == "0A" {print $2" "}' /proc/net/tcp | grep -q "$hexport" && break
    sleep 0.05
  done
  QKTOOLS_SIM=$host "$rdma" "${args[@]}" 127.0.0.1 || failed+=("the RDMA client (status $?)")
  wait "$server" || failed+=("the RDMA server (status $?)")
  echo "-- the server's side:"
  cat "$work/rdma-server.out"
else
  echo "(the RDMA engine's test program is not part of this build yet)"
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
  printf 'demo: the tour ran to its end, but these steps failed: %s\n' "$(IFS=';'; echo "${failed[*]}")" >&2
  finished=1
  exit 1
fi
finished=1
echo "== The demo succeeded: a simulated host, a collection that matches what the firmware wrote, its cards listed and an RDMA write test."
