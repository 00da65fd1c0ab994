# Sourced by the Wine test scripts: a scratch folder that goes, with the
# emulator the script starts in it, when the script ends.
#   scratch_folder NAME      sets work; start the emulator with
#                            --path-file "$work/pty" and set emulator_pid
#   wait_for_pty             sets pty once the emulator has made it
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
    pty=$(cat "$work/pty")
}
