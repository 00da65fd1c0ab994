#!/usr/bin/env bash
# Takes a screenshot of the program's window under a private X server.
#   scripts/screenshot.sh [OUT.png] [PROGRAM [ARGS...]]
# OUT defaults to screenshot.png; PROGRAM to build-run/app/ulmar, built as
# scripts/run.sh builds it. With ULMAR_SHOT_KEYS="key ..." the keys are typed
# (xdotool) before the shot.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-screenshot.png}
shift || true

"$here/scripts/setup-deps.sh" shot
if [ $# -eq 0 ]; then
    # The same build as scripts/run.sh.
    cmake -S "$here" -B "$here/build-run" -DCMAKE_BUILD_TYPE=Release -DULMAR_TESTS=OFF >/dev/null
    cmake --build "$here/build-run" -j"$(nproc)" --target ulmar >/dev/null
    set -- "$here/build-run/app/ulmar"
fi

display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "screenshot: no free display" >&2; exit 1; }

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
app=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
    kill "$xpid" 2>/dev/null || true
    wait "$xpid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

"$@" &
app=$!
win=""
for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --classname ulmar 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    sleep 0.1
done
[ -n "$win" ] || { echo "screenshot: the window did not appear" >&2; exit 1; }
sleep 1
for key in ${ULMAR_SHOT_KEYS:-}; do xdotool key --window "$win" "$key"; sleep 0.5; done
import -window "$win" "$out"
echo "$out"
