#!/usr/bin/env bash
# Runs a cross-built test program under Wine, with COM1 on a fresh emulated
# line (detectors 1, 5 and 17 at 19200 bit/s, two stop bits).
#   wine_test.sh EMULATOR PROGRAM.exe [ARG...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 program=$2
shift 2
[ -f "$program" ] || { echo "FAIL: $program is missing (scripts/build-windows.sh --tests builds it)"; exit 1; }

work=$(mktemp -d /tmp/ulmar-wine-test.XXXXXX)
emulator_pid=
cleanup() {
    [ -z "$emulator_pid" ] || { kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
"$emulator" --path-file "$work/pty" > "$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/pty" ] && break; sleep 0.05; done
[ -s "$work/pty" ] || { echo "FAIL: the emulator gave no terminal"; cat "$work/emulator.log"; exit 1; }

status=0
"$root/scripts/wine-private.sh" --com 1="$(cat "$work/pty")" --timeout 240 -- "$program" "$@" || status=$?
if [ $status -ne 0 ]; then
    echo "the emulator saw:"
    sed 's/^/    /' "$work/emulator.log"
fi
exit $status
