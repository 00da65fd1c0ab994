#!/usr/bin/env bash
# Runs every fuzz target (tests/fuzz) for SECONDS each (default 60) with
# libFuzzer, clang's AddressSanitizer and UndefinedBehaviorSanitizer, and
# prints the executions and crashes of each.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 sysfs
# The committed seeds are tests/fuzz/<target>/; what a run adds to the corpus
# stays in build-fuzz/corpus/<target>/, and a crash's input is written to
# build-fuzz/crashes/<target>/. Fix the fault, then commit that input into
# tests/fuzz/<target>/: the test suite replays the folder at every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-60}
shift || true
case "$seconds" in ''|*[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;; esac

"$root/scripts/setup-deps.sh" fuzz

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DULMAR_FUZZ=ON -DULMAR_GUI=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target ulmar_fuzz_targets -j"$(nproc)" >/dev/null

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for dir in "$root"/tests/fuzz/*/; do
        targets+=("$(basename "$dir")")
    done
fi

failed=0
summary=()
for t in "${targets[@]}"; do
    program="$build/tests/fuzz/fuzz_$t"
    [ -x "$program" ] || { echo "no fuzz target $t" >&2; exit 2; }
    mkdir -p "$build/corpus/$t" "$build/crashes/$t"
    log="$build/fuzz_$t.log"
    touch "$build/crashes/$t/.start"
    # Several jobs at once would share the machine with the tests' timing.
    set +e
    "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$build/crashes/$t/" "$build/corpus/$t" "$root/tests/fuzz/$t" \
        >"$log" 2>&1
    rc=$?
    set -e
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    crashes=$(find "$build/crashes/$t" -type f ! -name .start -newer "$build/crashes/$t/.start" | wc -l)
    [ $rc -eq 0 ] || failed=1
    summary+=("$(printf '%-18s %12s executions  %s crash(es)  exit %s' "$t" "${runs:-?}" \
        "$crashes" "$rc")")
    if [ $rc -ne 0 ]; then
        grep -m 5 -E 'ERROR|property broken|SUMMARY' "$log" >&2 || true
        echo "fuzz.sh: $t failed; the input is in $build/crashes/$t/, the log in $log" >&2
    fi
done
printf '%s\n' "${summary[@]}"
exit $failed
