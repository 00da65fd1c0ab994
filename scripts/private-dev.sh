#!/bin/bash
# private-dev.sh - run a command with a private, minimal /dev in which no real
# serial port is visible.
#
# Usage: scripts/private-dev.sh [--link NAME=TARGET]... -- COMMAND [ARGS...]
#
# COMMAND runs in its own mount namespace whose /dev holds only null, zero,
# full, random, urandom, tty, ptmx and pts (the real pseudo-terminals), shm,
# fd, stdin, stdout, stderr, and one symbolic link NAME -> TARGET per --link
# (NAME relative to /dev, for example ttyUSB0; TARGET a /dev/pts/N path or a
# path outside /dev). Wine maps every /dev/ttyS* to a COM port at each start,
# so every Wine run of this project happens inside such a /dev.
#
# Needs util-linux's unshare and root, or unprivileged user namespaces
# (unshare --user --map-root-user; Debian allows them by default). The
# mounts vanish when COMMAND ends. Exit status: COMMAND's; 125 when the
# private /dev cannot be set up.
set -euo pipefail

die() { echo "private-dev.sh: $*" >&2; exit 125; }

links=()
while [ $# -gt 0 ]; do
    case "$1" in
        --link) [ $# -ge 2 ] || die "--link needs NAME=TARGET"; links+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) die "unknown option '$1' (the command must follow --)" ;;
    esac
done
[ $# -gt 0 ] || die "no command given"
for l in ${links[@]+"${links[@]}"}; do
    name=${l%%=*}
    [ "$name" != "$l" ] && [ -n "$name" ] && [ -n "${l#*=}" ] || die "bad --link '$l'"
    case "/$name/" in //*|*/../*|*/./*) die "bad --link name '$name'" ;; esac
    case "$name" in pts|pts/*|shm|shm/*|fd|fd/*) die "--link name '$name' is reserved" ;; esac
done
command -v unshare >/dev/null || die "unshare (util-linux) is missing"

if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount --propagation private)
else
    namespace=(unshare --user --map-root-user --mount --propagation private)
fi

# Runs inside the new namespace: builds the new /dev in a staging folder
# (device nodes are bind mounts of the real ones, which works in a user
# namespace too, where mknod does not), moves it over /dev, and execs the
# command. Arguments: number of links, the links, the command.
setup='
set -eu
n=$1; shift
stage=$(mktemp -d /tmp/ulmar-dev.XXXXXX)
mount -t tmpfs -o mode=0755,nosuid,size=1m ulmar-dev "$stage"
for node in null zero full random urandom tty; do
    touch "$stage/$node"
    mount --bind "/dev/$node" "$stage/$node"
done
mkdir "$stage/pts" "$stage/shm"
mount --bind /dev/pts "$stage/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev ulmar-dev-shm "$stage/shm"
ln -s pts/ptmx "$stage/ptmx"
ln -s /proc/self/fd "$stage/fd"
ln -s /proc/self/fd/0 "$stage/stdin"
ln -s /proc/self/fd/1 "$stage/stdout"
ln -s /proc/self/fd/2 "$stage/stderr"
while [ "$n" -gt 0 ]; do
    name=${1%%=*}; target=${1#*=}; shift; n=$((n - 1))
    case "$name" in */*) mkdir -p "$stage/${name%/*}" ;; esac
    ln -sfn "$target" "$stage/$name"
done
# In a user namespace mount(8) may report a failure of a step after the
# move itself; what counts is that /dev is now the new one.
mount --move "$stage" /dev 2>/dev/null || true
rmdir "$stage" 2>/dev/null || true
if [ ! -d /dev/pts ] || ls /dev | grep -q "^ttyS"; then
    echo "private-dev.sh: cannot put the private /dev in place" >&2
    exit 125
fi
exec "$@"
'
exec "${namespace[@]}" -- /bin/bash -c "$setup" private-dev "${#links[@]}" \
    ${links[@]+"${links[@]}"} "$@"
