#!/usr/bin/env bash
# Runs the tests that wait on time RUNS times each (30 by default) while one
# busy loop per core loads the machine, as a small CI machine running its
# parallel builds is loaded. A timing test that fails here points at a fault
# in the program or its fixture, not at a wait to widen.
#
#     scripts/soak-tests.sh [RUNS [REGEX]]
#
# The tests: those labelled "threads", and those that time answers against
# the emulator (the "cpu" lock of tests/CMakeLists.txt), less the builds that
# share that lock; the Wine runs among them (each inside
# scripts/wine-private.sh) need the Windows builds made first
# (scripts/build-windows.sh --tests, and --arch i686 --tests). REGEX keeps
# only the tests whose names it matches ("^windows" for the Wine runs). They
# come from the test build (build-test, or $ULMAR_SOAK_BUILD), which must be
# built already; the window tests run under a private X server. One line per
# test, then the sum:
#
#     site_scan_test 30/30
#     windows32_cli_test skipped: this kernel does not run 32-bit programs, ...
#     ...
#     450 passed, 0 failed
#
# A test that skips (the 32-bit Wine runs where the kernel has no 32-bit
# mode) counts neither way.
# A failed run's output is kept in $build/soak/<test>.<run>.log. It is a
# tool, not part of CI; scripts/test.sh does not run it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ULMAR_SOAK_BUILD:-$root/build-test}"
runs="${1:-30}"
only="${2:-}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then
    echo "usage: $0 [RUNS [REGEX]]" >&2
    exit 2
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
    echo "soak-tests.sh: no test build in $build (build it first, see scripts/test.sh)" >&2
    exit 2
fi

# Once, under one X server for all the window tests.
if [ -z "${ULMAR_SOAK_X:-}" ]; then
    ULMAR_SOAK_X=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

mapfile -t tests < <(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, re, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    labels = props.get("LABELS") or []
    locks = props.get("RESOURCE_LOCK") or []
    timed = "cpu" in locks and not re.search(r"_(compile|build)$", t["name"])
    if ("threads" in labels or timed) and re.search(sys.argv[1], t["name"]):
        print(t["name"])
' "$only")

loops=()
stop_loops() {
    for pid in "${loops[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_loops EXIT
trap "exit 130" INT TERM
for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    loops+=($!)
done

mkdir -p "$build/soak"
passed=0
failed=0
for t in "${tests[@]}"; do
    ok=0
    skipped=
    for run in $(seq "$runs"); do
        log="$build/soak/$t.$run.log"
        if ctest --test-dir "$build" -R "^$t\$" -V >"$log" 2>&1; then
            if grep -q '\*\*\*Skipped' "$log"; then
                skipped=$(grep -o 'SKIP: .*' "$log" | head -n 1 | sed 's/^SKIP: //')
                skipped=${skipped:-the test skips itself here}
                rm -f "$log"
                break
            fi
            ok=$((ok + 1))
            rm -f "$log"
        fi
    done
    if [ -n "$skipped" ]; then
        echo "$t skipped: $skipped"
        continue
    fi
    echo "$t $ok/$runs"
    passed=$((passed + ok))
    failed=$((failed + runs - ok))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
