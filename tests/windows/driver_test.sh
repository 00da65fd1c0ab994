#!/usr/bin/env bash
# win_driver.exe, which the window test drives ulmar.exe with, reads a box
# whose program is busy: busy_box.exe shows its box on F1 and then answers no
# message for three seconds, as a loaded machine makes ulmar.exe do with its
# About box. The box's title and every text must be read all the same.
#   driver_test.sh WIN_DRIVER.EXE BUSY_BOX.EXE
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
driver=$1 box=$2
. "$(dirname "$0")/scratch.sh"
need_programs "$driver" "$box"
need_display
wine_arch_or_skip
scratch_folder driver

export DRIVER_EXE=$driver BOX_EXE=$box WORK=$work
session='
wine "$BOX_EXE" > "$WORK/box.out" 2>&1 &
box=$!
wine "$DRIVER_EXE" window "Занятая программа" 60000 key F1 dialog 10000 close 10000 \
    > "$WORK/driver.txt" 2>&1
echo $? > "$WORK/driver.rc"
wait $box
echo $? > "$WORK/box.rc"
'
# Wine only inside wine-private.sh: a mount namespace with a private-dev /dev, no real serial port.
"$root/scripts/wine-private.sh" --arch "$wine_arch" --timeout 120 -- --shell bash -c "$session" || true
sed -i 's/\r$//' "$work"/*.txt 2>/dev/null || true

expected='dialog: Занятое окно
  Static "Текст окна"
  Button "OK"'
failed=0
if [ "$(cat "$work/driver.rc" 2>/dev/null)" != 0 ] ||
    [ "$(grep -v '^window: ' "$work/driver.txt")" != "$expected" ]; then
    failed=1
    echo "FAIL: the busy box was not read whole; expected:"
    printf '%s\n' "$expected" | sed 's/^/    | /'
    echo "  got (status $(cat "$work/driver.rc" 2>/dev/null || echo none)):"
    sed 's/^/    | /' "$work/driver.txt" 2>/dev/null || echo "    (no output)"
fi
if [ "$(cat "$work/box.rc" 2>/dev/null)" != 0 ]; then
    failed=1
    echo "FAIL: busy_box.exe did not end well: status $(cat "$work/box.rc" 2>/dev/null || echo none)"
    cat "$work/box.out" 2>/dev/null || true
fi
[ $failed -eq 0 ] && echo "the busy box was read whole"
exit $failed
