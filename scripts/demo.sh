#!/usr/bin/env bash
# A short tour against a simulated host; needs no card.
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/logger/qklogger" ] || [ ! -x "$build/sim/qksim" ]; then
  cat <<'MSG'
The demo will show, once the programs are built:
  - a simulated host made by qksim (cards, dies, MCU log rings),
  - qklogger collecting the firmware logs for a few seconds into a dated log tree,
  - that tree, and one enciphered chunk deciphered,
  - qkprofiler list, and a few refreshes of qkprofiler fmon.
The programs are not part of this build yet.
MSG
  exit 0
fi
