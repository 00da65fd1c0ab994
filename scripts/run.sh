#!/usr/bin/env bash
# Builds the program and starts it.
#   scripts/run.sh           the program, on this machine's serial ports
#   scripts/run.sh --demo [--lines N] [EMULATOR-OPTION]...
#                            the program against an emulated line of detectors
#                            (options as in ulmar-emulator --help); --lines N:
#                            N lines (2-8) of one emulator, ttyUSB0 and on
#                            (see scripts/demo.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-run"

"$root/scripts/setup-deps.sh" run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULMAR_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ulmar ulmar-cli ulmar-emulator

if [ "${1:-}" = "--demo" ]; then
    shift
    exec "$root/scripts/demo.sh" "$build/app/ulmar" "$build/emulator/ulmar-emulator" "$@"
fi
exec "$build/app/ulmar"
