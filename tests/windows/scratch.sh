# Sourced by the Wine test scripts: a scratch folder that goes, with the
# emulator the script starts in it, when the script ends.
#   scratch_folder NAME      sets work; start the emulator with
#                            --path-file "$work/pty" and set emulator_pid
#   wait_for_pty             sets pty once the emulator has made it
#   need_programs FILE...    fails the test when one of them is not built
#   need_display             fails the test without an X display
work=
emulator_pid=
scratch_cleanup() {
    [ -z "$emulator_pid" ] || { kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; }
    [ -z "$work" ] || rm -rf "$work"
}
scratch_folder() {
    work=$(mktemp -d "/tmp/ulmar-wine-$1.XXXXXX")
    trap scratch_cleanup EXIT
}
wait_for_pty() {
    for _ in $(seq 100); do [ -s "$work/pty" ] && break; sleep 0.05; done
    if [ ! -s "$work/pty" ]; then
        echo "FAIL: the emulator gave no terminal"
        cat "$work"/emulator.* 2>/dev/null
        exit 1
    fi
    pty=$(head -n 1 "$work/pty")  # line 1's, with several lines
}
# wine_arch_or_skip: sets wine_arch from ULMAR_WINE_ARCH (win64, the default,
# or win32, for the 32-bit build) and ends the test as skipped (status 77)
# where this kernel cannot run the 32-bit Wine.
wine_arch=
wine_arch_or_skip() {
    wine_arch=${ULMAR_WINE_ARCH:-win64}
    if [ "$wine_arch" = win32 ] && ! "$(dirname "${BASH_SOURCE[0]}")/../../scripts/runs-32bit.sh" 2>/dev/null; then
        echo "SKIP: this kernel does not run 32-bit programs, so no 32-bit Wine (scripts/runs-32bit.sh)"
        exit 77
    fi
}
need_programs() {
    local f
    for f in "$@"; do
        [ -f "$f" ] || { echo "FAIL: $f is missing (scripts/build-windows.sh --tests builds it)"; exit 1; }
    done
}
need_display() {
    [ -n "${DISPLAY:-}" ] || { echo "FAIL: no display (run under xvfb-run)"; exit 1; }
}
