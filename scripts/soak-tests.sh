#!/usr/bin/env bash
# Runs the tests that wait on time RUNS times each (30 by default) while one
# busy loop per core loads the machine, as a small CI machine running its
# parallel builds is loaded. A timing test that fails here points at a fault
# in the program or its fixture, not at a wait to widen.
#
#     scripts/soak-tests.sh [RUNS]
#
# The tests: those labelled "threads", and those that time answers against
# the emulator (the "cpu" lock of tests/CMakeLists.txt), less the builds and
# the Wine runs that share that lock (those start Wine only inside
# scripts/private-dev.sh's mount namespace, and are not soaked here). They come from the test build
# (build-test, or $ULMAR_SOAK_BUILD), which must be built already; the window
# tests run under a private X server. One line per test, then the sum:
#
#     site_scan_test 30/30
#     ...
#     450 passed, 0 failed
#
# A failed run's output is kept in $build/soak/<test>.<run>.log. It is a
# tool, not part of CI; scripts/test.sh does not run it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ULMAR_SOAK_BUILD:-$root/build-test}"
runs="${1:-30}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [RUNS]" >&2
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
    timed = "cpu" in locks and "wine" not in labels and not re.search(r"_(compile|build)$", t["name"])
    if "threads" in labels or timed:
        print(t["name"])
')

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
    for run in $(seq "$runs"); do
        log="$build/soak/$t.$run.log"
        if ctest --test-dir "$build" -R "^$t\$" --output-on-failure >"$log" 2>&1; then
            ok=$((ok + 1))
            rm -f "$log"
        fi
    done
    echo "$t $ok/$runs"
    passed=$((passed + ok))
    failed=$((failed + runs - ok))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
