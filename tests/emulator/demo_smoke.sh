#!/bin/bash
# The demo run starts and ends cleanly: the window comes up, the emulator
# runs beside it, closing the window (Alt+F4) ends both, and nothing of the
# run is left behind. Then the same with --lines 2: the program's port search
# finds both lines, and "unplug 2" / "replug 2" typed into the demo take line
# 2 out of its sight and bring it back.
# Usage: demo_smoke.sh PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR PATH-TO-DEMO-SH PATH-TO-ULMAR-CLI
# Uses DISPLAY when given, else starts its own Xvfb. Exit 77 (skipped) only
# when this machine cannot make a mount namespace.
set -euo pipefail

ulmar=$(realpath -e "$1") emulator=$(realpath -e "$2") demo=$3 cli=$(realpath -e "$4")
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
    unshare --mount --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount namespace here"; exit 77; }
else
    unshare --user --map-root-user --mount --propagation private true 2>/dev/null ||
        { echo "SKIP: no user and mount namespace here"; exit 77; }
fi
command -v xdotool >/dev/null || fail "xdotool is missing"
command -v xwininfo >/dev/null || fail "xwininfo is missing"
command -v nsenter >/dev/null || fail "nsenter is missing"

work=$(mktemp -d /tmp/ulsmoke.XXXXXX)
xvfb_pid=
demo_pid=
cleanup() {
    # Only what this test started: the demo's own session, then Xvfb.
    if [ -n "$demo_pid" ]; then
        kill -KILL -- "-$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || fail "no DISPLAY and no Xvfb"
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] || fail "Xvfb did not start"
    export DISPLAY=":$(cat "$work/display")"
fi

window_id() { xwininfo -root -tree 2>/dev/null | awk '/"Программа Ulmar/ { print $1; exit }'; }
[ -z "$(window_id)" ] || fail "a window of the program is already on $DISPLAY"

# The serial ports the program's own port search lists, as `ulmar-cli ports`
# shows them from inside its mount namespace.
ports_of() {
    local enter=(nsenter --target "$1" --mount)
    [ "$(id -u)" -eq 0 ] || enter=(nsenter --target "$1" --user --mount --preserve-credentials)
    "${enter[@]}" -- "$cli" ports | awk '{ print $2 }' | tr '\n' ' '
}

# Up to 10 s for the program's ports to be $2.
wait_ports() {
    local seen=
    for _ in $(seq 100); do
        seen=$(ports_of "$1")
        [ "$seen" = "$2" ] && return 0
        sleep 0.1
    done
    fail "the program's ports: '$seen', not '$2'"
}

# One demo run, LINES lines.
run_demo() {
    local lines=$1 extra=()
    [ "$lines" -eq 1 ] || extra=(--lines "$lines")
    rm -f "$work/commands"
    mkfifo "$work/commands"
    # In a session of its own, so that every process of the run can be found.
    # Held open read-write here, so that the demo's standard input never ends
    # and the commands below can be typed into it.
    exec 5<>"$work/commands"
    setsid "$demo" "$ulmar" "$emulator" ${extra[@]+"${extra[@]}"} <"$work/commands" \
        >"$work/demo.out" 2>"$work/demo.err" 5>&- &
    demo_pid=$!

    window=
    for _ in $(seq 300); do
        window=$(window_id)
        [ -n "$window" ] && break
        kill -0 "$demo_pid" 2>/dev/null || { cat "$work/demo.err" >&2; fail "the demo ended before its window came"; }
        sleep 0.1
    done
    [ -n "$window" ] || { cat "$work/demo.err" >&2; fail "no window within 30 s"; }
    echo "window $window"

    session=$(ps -e -o pid=,sid=,args= | awk -v s="$demo_pid" '$2 == s')
    echo "$session"
    grep -q -- "$emulator --path-file" <<<"$session" || fail "the emulator is not running"
    grep -q -- "$ulmar" <<<"$session" || fail "the program is not running"
    demo_dir=$(sed -n 's|.*--path-file \(/tmp/ulmar-demo\.[^/]*\)/pty.*|\1|p' <<<"$session" | head -1)
    [ -d "$demo_dir" ] || fail "no working folder of the demo"
    pty=$(head -1 "$work/demo.out")
    [[ $pty == /dev/pts/* ]] || fail "the emulator told no terminal"
    # The program's own view of /dev: the emulated port and no real one.
    ulmar_pid=$(awk -v u="$ulmar" '$3 == u { print $1; exit }' <<<"$session")
    devices=$(LC_ALL=C ls "/proc/$ulmar_pid/root/dev" | tr '\n' ' ')
    echo "the program's /dev: $devices"
    if [ "$lines" -eq 1 ]; then
        [ "$devices" = "fd full null ptmx pts random shm stderr stdin stdout tty ttyUSB0 urandom zero " ] ||
            fail "unexpected devices: $devices"
        [ "$(readlink "/proc/$ulmar_pid/root/dev/ttyUSB0")" = "$pty" ] || fail "ttyUSB0 is not the emulator's terminal"
        wait_ports "$ulmar_pid" "/dev/ttyUSB0 "
    else
        [ "$devices" = "fd full null ptmx pts random shm stderr stdin stdout tty ttyUSB0 ttyUSB1 urandom zero " ] ||
            fail "unexpected devices: $devices"
        # Each ttyUSB is the emulator's own link to that line's terminal.
        pty2=$(sed -n 's/^line 2: //p' "$work/demo.out" | head -1)
        [[ $pty2 == /dev/pts/* ]] && [ "$pty2" != "$pty" ] || fail "the emulator told no second terminal"
        [ "$(readlink "/proc/$ulmar_pid/root/dev/ttyUSB0")" = "$demo_dir/line1" ] &&
            [ "$(readlink "$demo_dir/line1")" = "$pty" ] || fail "ttyUSB0 is not line 1's terminal"
        [ "$(readlink "/proc/$ulmar_pid/root/dev/ttyUSB1")" = "$demo_dir/line2" ] &&
            [ "$(readlink "$demo_dir/line2")" = "$pty2" ] || fail "ttyUSB1 is not line 2's terminal"
        wait_ports "$ulmar_pid" "/dev/ttyUSB0 /dev/ttyUSB1 "
        echo "unplug 2" >&5
        wait_ports "$ulmar_pid" "/dev/ttyUSB0 "
        [ ! -e "$demo_dir/line2" ] || fail "line 2's link is still there after unplug"
        echo "replug 2" >&5
        wait_ports "$ulmar_pid" "/dev/ttyUSB0 /dev/ttyUSB1 "
        [[ $(readlink "$demo_dir/line2") == /dev/pts/* ]] || fail "line 2's link is not back"
        grep -q "^line 2: plugged in again on /dev/pts/" "$work/demo.err" ||
            fail "the emulator did not tell line 2 back"
    fi

    xdotool windowfocus --sync "$window" key alt+F4

    status=
    for _ in $(seq 150); do
        if ! kill -0 "$demo_pid" 2>/dev/null; then
            status=0
            wait "$demo_pid" || status=$?
            break
        fi
        sleep 0.1
    done
    [ -n "$status" ] || fail "the demo still runs 15 s after the window was closed"
    demo_pid_done=$demo_pid
    demo_pid=
    [ "$status" -eq 0 ] || { cat "$work/demo.err" >&2; fail "the demo ended with status $status"; }

    left=$(ps -e -o pid=,sid=,args= | awk -v s="$demo_pid_done" '$2 == s')
    [ -z "$left" ] || { demo_pid=$demo_pid_done; fail "left behind: $left"; }
    [ -z "$(window_id)" ] || fail "the window is still there"
    [ ! -e "$demo_dir" ] || fail "$demo_dir left behind"
    exec 5>&-
}

run_demo 1
echo "PASS: demo started, window found, closed, nothing left"
run_demo 2
echo "PASS: the demo of two lines: both found, line 2 unplugged and back, closed, nothing left"
