#!/usr/bin/env bash
# scripts/wine-private.sh maps each --com N to its own line and to nothing
# else, in a fresh prefix and in one kept with --prefix and used again with
# other ports, as a fresh one would: two lines of one emulator, detector 11
# alone on the first and 12 on the second. ulmar-cli.exe lists the ports
# Windows opens and reads through each. Wine runs only inside
# scripts/wine-private.sh's mount namespace (a private-dev /dev).
#   wine_private_test.sh EMULATOR ULMAR-CLI.EXE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 cli=$2
[ -f "$cli" ] || { echo "FAIL: $cli is missing (scripts/build-windows.sh builds it)"; exit 1; }

. "$(dirname "$0")/scratch.sh"
wine_arch_or_skip
scratch_folder wine-private
"$emulator" --path-file "$work/pty" --line --detector 11:0 --link "$work/line1" \
    --line --detector 12:0 --link "$work/line2" > "$work/emulator.log" 2>&1 &
emulator_pid=$!
wait_for_pty

passed=0 failed=0
# RUN NAME EXPECTED-PORTS [--prefix DIR] --com N=LINE...: under those
# options, `ports` lists EXPECTED-PORTS ("COM1 COM2") and a read of
# detector 11 and of 12 through each COM port of the list finds the one on
# the line that port was given.
run() {
    local name=$1 expected=$2
    shift 2
    local arg ports=
    for arg in "$@"; do
        case "$arg" in *=*) ports+=" COM${arg%%=*}" ;; esac
    done
    export CLI=$cli OUT="$work/$name" PORTS=$ports
    mkdir -p "$OUT"
    "$root/scripts/wine-private.sh" --arch "$wine_arch" --timeout 120 "$@" -- --shell bash -c '
        wine "$CLI" ports > "$OUT/ports.txt" 2>&1
        for port in $PORTS; do
            for address in 11 12; do
                wine "$CLI" read --port $port --address $address > "$OUT/$port-$address.txt" 2>&1
                echo $? > "$OUT/$port-$address.rc"
            done
        done' || true
    local listed
    listed=$(sed 's/\r$//; s/ .*//' "$OUT/ports.txt" | tr '\n' ' ' | sed 's/ $//')
    if [ "$listed" = "$expected" ]; then passed=$((passed + 1)); else
        failed=$((failed + 1))
        echo "FAIL: $name: ports lists '$listed', not '$expected':"
        sed 's/^/    | /' "$OUT/ports.txt"
    fi
    # Each mapped port reaches its own line's detector and not the other's.
    local n line want other
    for arg in "$@"; do
        case "$arg" in *=*) ;; *) continue ;; esac
        n=${arg%%=*} line=${arg##*line}
        want=$((10 + line)) other=$((13 - line))
        if [ "$(cat "$OUT/COM$n-$want.rc")" = 0 ] && [ "$(cat "$OUT/COM$n-$other.rc")" = 1 ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            echo "FAIL: $name: COM$n does not reach line $line alone (detector $want:" \
                "status $(cat "$OUT/COM$n-$want.rc"), detector $other: status $(cat "$OUT/COM$n-$other.rc"))"
        fi
    done
}

prefix="$work/prefix"
run first "COM1" --prefix "$prefix" --com 1="$work/line1"
# The kept prefix, with a second port: COM2 is line 2, and no port is line 1
# twice.
run second "COM1 COM2" --prefix "$prefix" --com 1="$work/line1" --com 2="$work/line2"
# Again, with COM3 alone: COM1 and COM2 of the runs before are gone.
run third "COM3" --prefix "$prefix" --com 3="$work/line2"
# A fresh prefix, the ports given out of order.
run fresh "COM1 COM3" --com 3="$work/line1" --com 1="$work/line2"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
