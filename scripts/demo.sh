#!/bin/bash
# demo.sh - try ulmar without a converter or a detector.
#
# Usage: scripts/demo.sh PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR [--lines N] [EMULATOR-OPTION]...
#
# Starts ulmar-emulator (by default detectors 1, 5 and 17 at 19200 bit/s,
# two stop bits; the options after the two paths go to it, see
# `ulmar-emulator --help`) and then ulmar with a private /dev in a private
# mount namespace, where the only serial port is ttyUSB0, a link to the
# emulator's pseudo-terminal. The port search therefore finds the emulated
# line and nothing else; the machine's own serial ports are neither seen
# nor touched. Closing the window ends the emulator too. The emulator shows
# every frame on this terminal, and takes test-lamp commands typed there
# ("fire 5", "fault 17", "off 1", "on 1"; see `ulmar-emulator --help`).
#
# --lines N (2 to 8): N lines in the one emulator, seen by the program as
# ttyUSB0 ... ttyUSB(N-1). Line 1 is the demo line above; line K (from 2) holds
# detectors 10K+1 (standby), 10K+4 (standby) and 10K+7 (fire) at 19200 bit/s,
# two stop bits: line 2 has 21, 24 and 27. Each ttyUSB points at a link the
# emulator keeps, so "unplug 2" and "replug 2" typed there pull line 2's
# converter out of the program's sight and put it back; "fire 2/24" is the
# lamp on line 2. With --lines only the emulator's whole-line options may
# follow (--no-wire-timing, --tolerant-stop-bits).
#
# Needs: a display (DISPLAY; Xvfb will do), util-linux's unshare, and a way
# to make a mount namespace: run as root (unshare --mount), or as a user
# where unprivileged user namespaces are allowed (unshare --user
# --map-root-user --mount; Debian and most distributions allow them by
# default, sysctl kernel.unprivileged_userns_clone=1). Exit status: ulmar's;
# 125 when the demo cannot be set up.
set -euo pipefail

die() { echo "demo.sh: $*" >&2; exit 125; }
here=$(cd "$(dirname "$0")" && pwd)

[ $# -ge 2 ] || die "usage: $0 PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR [--lines N] [EMULATOR-OPTION]..."
ulmar=$(realpath -e -- "$1") || die "no program at '$1'"
emulator=$(realpath -e -- "$2") || die "no emulator at '$2'"
shift 2
lines=1
rest=()
while [ $# -gt 0 ]; do
    case "$1" in
        --lines) [ $# -ge 2 ] || die "--lines needs a number"; lines=$2; shift 2 ;;
        --lines=*) lines=${1#--lines=}; shift ;;
        *) rest+=("$1"); shift ;;
    esac
done
case "$lines" in [1-8]) ;; *) die "--lines takes 1 to 8, not '$lines'" ;; esac
if [ "$lines" -gt 1 ]; then
    for option in ${rest[@]+"${rest[@]}"}; do
        case "$option" in
            --no-wire-timing|--tolerant-stop-bits) ;;
            *) die "with --lines the demo makes the lines itself; '$option' is not for it" ;;
        esac
    done
fi
[ -x "$ulmar" ] || die "'$ulmar' is not executable"
[ -x "$emulator" ] || die "'$emulator' is not executable"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || die "no display (set DISPLAY, e.g. under xvfb-run)"
command -v unshare >/dev/null || die "unshare (util-linux) is missing"

work=$(mktemp -d /tmp/ulmar-demo.XXXXXX)
emulator_pid=
ulmar_pid=

cleanup() {
    local pid
    for pid in $ulmar_pid $emulator_pid; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in $ulmar_pid $emulator_pid; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The emulator's own links for several lines: /dev/ttyUSB0 in the program's
# /dev points at $work/line1, which the emulator removes on "unplug 1" and
# makes again to the new terminal on "replug 1".
line_options=()
dev_links=()
if [ "$lines" -gt 1 ]; then
    for k in $(seq "$lines"); do
        line_options+=(--line --link "$work/line$k")
        if [ "$k" -gt 1 ]; then
            line_options+=(--detector "$((10 * k + 1)):0x0000" --detector "$((10 * k + 4)):0x0800"
                           --detector "$((10 * k + 7)):0x0801")
        fi
        dev_links+=(--link "ttyUSB$((k - 1))=$work/line$k")
    done
fi

# Standard input stays the terminal's: the emulator's test lamp reads lines
# such as "fire 5" there.
"$emulator" --path-file "$work/pty" ${rest[@]+"${rest[@]}"} ${line_options[@]+"${line_options[@]}"} <&0 &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/pty" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || die "the emulator did not start"
    sleep 0.05
done
[ -s "$work/pty" ] || die "the emulator gave no terminal"
[ "$lines" -gt 1 ] || dev_links=(--link ttyUSB0="$(cat "$work/pty")")

# The program sees a private /dev in its own mount namespace, in which the
# emulator's terminals are the only serial ports.
"$here/private-dev.sh" "${dev_links[@]}" -- "$ulmar" &
ulmar_pid=$!
status=0
wait "$ulmar_pid" || status=$?
ulmar_pid=
exit "$status"
