#!/usr/bin/env bash
# A walk test in the line monitor's window, shot under a private X server.
#   scripts/monitor-screenshot.sh [OUT.png [BUILD-DIR]]
# OUT defaults to monitor.png. Builds ulmar and ulmar-emulator as
# scripts/run.sh does (or takes them from BUILD-DIR), starts the emulator on a line of seven detectors
# (addresses 1-5 and 7 at 19200/2; 6 is missing), runs the window in a
# private /dev where that line is the only port (scripts/private-dev.sh),
# searches the ports, opens «Управление» → «Наблюдение за линией...» and
# starts it on addresses 1-8. Then the test lamp (the emulator's standard
# input) walks the line: detectors 1 and 2 go into fire and are reset,
# 3 is left in fire and 5 reports a fault; the monitor's window is shot.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m -- "${1:-monitor.png}")
build=${2:-}

"$here/scripts/setup-deps.sh" shot
if [ -z "$build" ]; then
    build="$here/build-run"
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULMAR_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target ulmar ulmar-emulator >/dev/null
fi

display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "monitor-screenshot: no free display" >&2; exit 1; }

work=$(mktemp -d /tmp/ulmar-shot.XXXXXX)
xpid="" emulator="" app=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    for pid in $app $emulator $xpid; do kill "$pid" 2>/dev/null || true; done
    for pid in $app $emulator $xpid; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "monitor-screenshot: $*" >&2; exit 1; }

# Wide enough for both windows side by side.
Xvfb "$display" -screen 0 2000x1000x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
export DISPLAY=$display
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

mkfifo "$work/lamp"
"$build/emulator/ulmar-emulator" --path-file "$work/pty" \
    --detector 1:0x0000 --detector 2:0x0800 --detector 3:0x0000 --detector 4:0x0800 \
    --detector 5:0x0100 --detector 7:0x0200 <"$work/lamp" >"$work/emulator.log" 2>&1 &
emulator=$!
exec 3>"$work/lamp"
for _ in $(seq 100); do [ -s "$work/pty" ] && break; sleep 0.05; done
[ -s "$work/pty" ] || fail "the emulator gave no terminal"
lamp() { echo "$*" >&3; sleep "${PAUSE:-1.2}"; }

"$here/scripts/private-dev.sh" --link ttyUSB0="$(cat "$work/pty")" -- "$build/app/ulmar" &
app=$!
# The program's visible window whose title begins with $1.
window() {
    local w id
    for _ in $(seq 100); do
        for id in $(xdotool search --onlyvisible --classname ulmar 2>/dev/null || true); do
            case "$(xdotool getwindowname "$id" 2>/dev/null)" in "$1"*) echo "$id"; return ;; esac
        done
        sleep 0.1
    done
    fail "no window '$1'"
}
main=$(window "Программа Ulmar")
sleep 1
# No window manager: window coordinates are the frame's; the client area
# (474 px high) starts below the menu bar.
eval "$(xdotool getwindowgeometry --shell "$main")"
bar=$((HEIGHT - 474))
xdotool mousemove --window "$main" 99 $((bar + 71)) click 1      # «COM порт»
sleep 1
xdotool mousemove --window "$main" 40 $((bar / 2)) click 1       # «Управление»
sleep 0.5
xdotool key Down Down Return                                       # «Наблюдение за линией...»
monitor=$(window "Наблюдение за линией")
sleep 1
# The start button has the focus; four steps back (the lines list takes
# two that way, its frame and its rows, and the load button) is the range's
# end (1-30 by default), three forward the button again.
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab ctrl+a
xdotool type 8
xdotool key Tab Tab Tab Return
sleep 1.5
lamp fire 1
lamp standby 1
lamp fire 2
lamp standby 2
lamp fire 3
PAUSE=2 lamp fault 5
import -window "$monitor" "$out"
echo "$out"
