#!/usr/bin/env bash
# Builds an optimised, sanitizer-free tree and prints the project's figures.
# Each section prints its own lines; goals are given beside the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

"$root/scripts/setup-deps.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULMAR_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ulmar bench_minimal_frame bench_startup \
    bench_port_search bench_requests bench_scan ulmar-emulator >/dev/null

# Window programs need a display: use the caller's, or a private Xvfb.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

echo "== Start-up: ulmar beside a minimal frame of the same toolkit"
echo "   (goals: idle CPU under 1 %; first paint and peak memory within 1.2x of the minimal frame)"
printf '%-14s ' "minimal frame"; "$build/tests/bench/bench_startup" 5 10 "$build/tests/bench/bench_minimal_frame"
printf '%-14s ' "ulmar";         "$build/tests/bench/bench_startup" 5 10 "$build/app/ulmar"

echo
echo "== Detector requests against the emulator on a pseudo-terminal"
echo "   (goals: a read by the window within 1.1x of the bare library sequence; standby of all under 50 ms)"
"$build/tests/bench/bench_requests"

echo
echo "== COM port search over a private device directory"
"$build/tests/bench/bench_port_search"

echo
echo "== Line scan against the emulator with wire timing (about 5 minutes)"
"$build/tests/bench/bench_scan"
