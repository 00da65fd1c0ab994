#!/bin/bash
# demo.sh - try ulmar without a converter or a detector.
#
# Usage: scripts/demo.sh PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR [EMULATOR-OPTION]...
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
# Needs: a display (DISPLAY; Xvfb will do), util-linux's unshare, and a way
# to make a mount namespace: run as root (unshare --mount), or as a user
# where unprivileged user namespaces are allowed (unshare --user
# --map-root-user --mount; Debian and most distributions allow them by
# default, sysctl kernel.unprivileged_userns_clone=1). Exit status: ulmar's;
# 125 when the demo cannot be set up.
set -euo pipefail

die() { echo "demo.sh: $*" >&2; exit 125; }
here=$(cd "$(dirname "$0")" && pwd)

[ $# -ge 2 ] || die "usage: $0 PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR [EMULATOR-OPTION]..."
ulmar=$(realpath -e -- "$1") || die "no program at '$1'"
emulator=$(realpath -e -- "$2") || die "no emulator at '$2'"
shift 2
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

# Standard input stays the terminal's: the emulator's test lamp reads lines
# such as "fire 5" there.
"$emulator" --path-file "$work/pty" "$@" <&0 &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/pty" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || die "the emulator did not start"
    sleep 0.05
done
[ -s "$work/pty" ] || die "the emulator gave no terminal"
pty=$(cat "$work/pty")

# The program sees a private /dev in its own mount namespace, in which the
# emulator's terminal is the only serial port.
"$here/private-dev.sh" --link ttyUSB0="$pty" -- "$ulmar" &
ulmar_pid=$!
status=0
wait "$ulmar_pid" || status=$?
ulmar_pid=
exit "$status"
