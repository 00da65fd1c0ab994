#!/usr/bin/env bash
# Runs a test program on an accessibility bus of its own, as a desktop with a
# screen reader has one: a private dbus-daemon on a socket in a fresh folder,
# named by AT_SPI_BUS_ADDRESS, which the toolkit's bridge, the registry the
# bus starts and the tests' reader all take. The usual launcher would mark
# the shared display's root window with its bus; this leaves the display as
# it was. GTK keeps the accessibles of a window once read in its bridge's
# cache after the window is gone, and lists them to the next reader with a
# critical message each: every case of the GoogleTest program runs in a
# process of its own.
#   with_reader_bus.sh TEST-PROGRAM
set -u
conf=/usr/share/defaults/at-spi2/accessibility.conf
for need in "$conf" /usr/libexec/at-spi2-registryd; do
    [ -e "$need" ] || { echo "FAIL: $need is missing (scripts/setup-deps.sh test)"; exit 1; }
done
command -v dbus-daemon >/dev/null || { echo "FAIL: no dbus-daemon (scripts/setup-deps.sh test)"; exit 1; }
dir=$(mktemp -d /tmp/ulbusXXXXXX)
export AT_SPI_BUS_ADDRESS="unix:path=$dir/bus"
dbus-daemon --config-file="$conf" --address="$AT_SPI_BUS_ADDRESS" --nofork --nopidfile \
    >"$dir/daemon.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
    [ -S "$dir/bus" ] && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
done
if [ ! -S "$dir/bus" ]; then
    echo "FAIL: the accessibility bus did not start"
    cat "$dir/daemon.log"
    exit 1
fi
cases=$("$1" --gtest_list_tests | awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
[ -n "$cases" ] || { echo "FAIL: $1 lists no test"; exit 1; }
status=0
for one in $cases; do
    "$1" --gtest_filter="$one" || status=1
done
exit "$status"
