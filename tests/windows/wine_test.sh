#!/usr/bin/env bash
# Runs a cross-built test program under Wine, with COM1 on a fresh emulated
# line (detectors 1, 5 and 17 at 19200 bit/s, two stop bits).
#   wine_test.sh EMULATOR PROGRAM.exe [ARG...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 program=$2
shift 2
[ -f "$program" ] || { echo "FAIL: $program is missing (scripts/build-windows.sh --tests builds it)"; exit 1; }

. "$(dirname "$0")/scratch.sh"
wine_arch_or_skip
scratch_folder test
"$emulator" --path-file "$work/pty" > "$work/emulator.log" 2>&1 &
emulator_pid=$!
wait_for_pty

status=0
"$root/scripts/wine-private.sh" --arch "$wine_arch" --com 1="$pty" --timeout 240 -- "$program" "$@" || status=$?
if [ $status -ne 0 ]; then
    echo "the emulator saw:"
    sed 's/^/    /' "$work/emulator.log"
fi
exit $status
