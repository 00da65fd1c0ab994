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
# every frame on this terminal.
#
# Needs: a display (DISPLAY; Xvfb will do), util-linux's unshare, and a way
# to make a mount namespace: run as root (unshare --mount), or as a user
# where unprivileged user namespaces are allowed (unshare --user
# --map-root-user --mount; Debian and most distributions allow them by
# default, sysctl kernel.unprivileged_userns_clone=1). Exit status: ulmar's;
# 125 when the demo cannot be set up.
set -euo pipefail

die() { echo "demo.sh: $*" >&2; exit 125; }

[ $# -ge 2 ] || die "usage: $0 PATH-TO-ULMAR PATH-TO-ULMAR-EMULATOR [EMULATOR-OPTION]..."
ulmar=$(realpath -e -- "$1") || die "no program at '$1'"
emulator=$(realpath -e -- "$2") || die "no emulator at '$2'"
shift 2
[ -x "$ulmar" ] || die "'$ulmar' is not executable"
[ -x "$emulator" ] || die "'$emulator' is not executable"
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || die "no display (set DISPLAY, e.g. under xvfb-run)"
command -v unshare >/dev/null || die "unshare (util-linux) is missing"

if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount --propagation private)
else
    namespace=(unshare --user --map-root-user --mount --propagation private)
fi
"${namespace[@]}" true 2>/dev/null ||
    die "cannot make a private mount namespace here (run as root, or allow user namespaces)"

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

"$emulator" --path-file "$work/pty" "$@" &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/pty" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || die "the emulator did not start"
    sleep 0.05
done
[ -s "$work/pty" ] || die "the emulator gave no terminal"
pty=$(cat "$work/pty")

# Runs inside the new mount namespace: builds the new /dev in a staging
# directory (device nodes are bind mounts of the real ones, which works in a
# user namespace too, where mknod does not), moves it over /dev and starts
# the program. Arguments: staging directory, pseudo-terminal, program.
setup='
set -eu
stage=$1 pty=$2; shift 2
mkdir "$stage"
mount -t tmpfs -o mode=0755,nosuid,size=1m ulmar-demo-dev "$stage"
for node in null zero full random urandom tty; do
    touch "$stage/$node"
    mount --bind "/dev/$node" "$stage/$node"
done
mkdir "$stage/pts" "$stage/shm"
mount --bind /dev/pts "$stage/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev ulmar-demo-shm "$stage/shm"
ln -s pts/ptmx "$stage/ptmx"
ln -s /proc/self/fd "$stage/fd"
ln -s /proc/self/fd/0 "$stage/stdin"
ln -s /proc/self/fd/1 "$stage/stdout"
ln -s /proc/self/fd/2 "$stage/stderr"
ln -s "$pty" "$stage/ttyUSB0"
# In a user namespace mount(8) may report a failure of a step after the
# move itself; what counts is that /dev is now the new one.
mount --move "$stage" /dev 2>/dev/null || true
[ -L /dev/ttyUSB0 ] || { echo "demo.sh: cannot put the private /dev in place" >&2; exit 125; }
exec "$@"
'
"${namespace[@]}" /bin/bash -c "$setup" demo-dev "$work/dev" "$pty" "$ulmar" &
ulmar_pid=$!
status=0
wait "$ulmar_pid" || status=$?
ulmar_pid=
exit "$status"
