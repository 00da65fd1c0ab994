#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test, the window tests
# under a private X server. The Windows programs, 64- and 32-bit, are
# cross-built beside the Linux build (scripts/build-windows.sh, then with
# --arch i686; the first run builds their libraries once into a cache) and
# run under Wine by the tests labelled "wine", each inside
# scripts/wine-private.sh's mount namespace (a private-dev /dev).
# The threaded tests (label "threads") are built once more with
# ThreadSanitizer in build-tsan and run there too: a race fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-test"
tsan_build="$root/build-tsan"

"$root/scripts/setup-deps.sh" test

# The cross build beside the Linux build, at a lower priority (its first run
# builds the libraries, which takes longest).
windows_log="$root/build-windows/build.log"
mkdir -p "$root/build-windows"
(ULMAR_JOBS=$(nproc) "$root/scripts/build-windows.sh" --tests &&
    ULMAR_JOBS=$(nproc) "$root/scripts/build-windows.sh" --arch i686 --tests) > "$windows_log" 2>&1 &
windows_pid=$!
trap 'kill "$windows_pid" 2>/dev/null || true' EXIT

# ccache (when there) keeps compiled objects outside the clone; paths below
# the clone count relative to it, so another clone of the same sources hits.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DULMAR_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

# ThreadSanitizer excludes AddressSanitizer: a build of its own, only the
# threaded tests and what they start.
cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug -DULMAR_TSAN=ON "${launcher[@]}" >/dev/null
cmake --build "$tsan_build" --target ulmar_threaded_tests -j"$(nproc)"

if ! wait "$windows_pid"; then
    trap - EXIT
    tail -n 40 "$windows_log"
    echo "test.sh: the Windows build failed (the whole log: $windows_log)" >&2
    exit 1
fi
trap - EXIT
grep '^build-windows:' "$windows_log" || true

xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    ctest --test-dir "$tsan_build" -L threads --output-on-failure -j"$(nproc)"
