#!/usr/bin/env bash
# The real program under the test's X server: it ignores its command line,
# shows its window without a toolkit warning, and ends at once on Alt+F4
# with exit status 0.
#   close_test.sh PATH-TO-ULMAR VERSION
set -u
ulmar=$1 version=$2
errors=$(mktemp)
fail() {
    echo "FAIL: $*"
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
    [ -s "$errors" ] && { echo "--- the program's standard error:"; cat "$errors"; }
    exit 1
}

trap 'rm -f "$errors"' EXIT
"$ulmar" --help -x /no/such/file 2>"$errors" &
pid=$!
win=""
for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --classname ulmar 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"
        fail "the program ended (status $?) before showing its window"
    fi
    sleep 0.1
done
[ -n "$win" ] || fail "no window appeared"
for _ in $(seq 50); do
    title=$(xdotool getwindowname "$win" 2>/dev/null)
    [ "$title" = "Программа Ulmar_v.$version" ] && break
    sleep 0.1
done
[ "$title" = "Программа Ulmar_v.$version" ] || fail "title is '$title'"

# Real key events (XTest), not sent ones: the toolkit ignores sent events.
xdotool mousemove --window "$win" 100 100
xdotool windowfocus "$win" 2>/dev/null
sleep 0.3
xdotool key alt+F4
for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after Alt+F4"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
if grep -E -- '-(WARNING|CRITICAL) \*\*' "$errors"; then
    fail "the toolkit complained"
fi
echo "1 passed, 0 failed"
