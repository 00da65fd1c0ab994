#!/usr/bin/env bash
# ulmar-cli.exe under Wine with COM1 on the emulated line (detectors 1, 5
# and 17 at 19200 bit/s, two stop bits): a read of detector 5 and a scan.
#   cli_test.sh EMULATOR ULMAR-CLI.EXE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 cli=$2
# The tree builds the command-line program only where POSIX terminals are;
# without a Windows one there is nothing to run.
if [ ! -f "$cli" ]; then
    echo "SKIP: the Windows build has no $(basename "$cli")"
    exit 77
fi

work=$(mktemp -d /tmp/ulmar-wine-cli.XXXXXX)
emulator_pid=
cleanup() {
    [ -z "$emulator_pid" ] || { kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
"$emulator" --path-file "$work/pty" > "$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do [ -s "$work/pty" ] && break; sleep 0.05; done
[ -s "$work/pty" ] || { echo "FAIL: the emulator gave no terminal"; exit 1; }

export CLI=$cli WORK=$work
"$root/scripts/wine-private.sh" --com 1="$(cat "$work/pty")" --timeout 240 -- --shell bash -c '
    wine "$CLI" read --port COM1 --address 5 > "$WORK/read.txt" 2>&1; echo "status $?" >> "$WORK/read.txt"
    wine "$CLI" scan --port COM1 --from 1 --to 20 --speeds 19200 > "$WORK/scan.txt" 2>&1; echo "status $?" >> "$WORK/scan.txt"
' || true

passed=0 failed=0
check() {  # WHAT FILE TEXT
    if tr -d '\r' < "$work/$2" | grep -qF -- "$3"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1: no '$3' in:"
        sed 's/^/    /' "$work/$2"
    fi
}
check "read succeeds" read.txt "status 0"
check "read shows the bit pattern" read.txt "00001000 00000001"
check "read shows the state" read.txt " Режим Пожар"
check "scan succeeds" scan.txt "status 0"
for a in 1 5 17; do check "scan finds detector $a" scan.txt "Адрес $a, 19200"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
