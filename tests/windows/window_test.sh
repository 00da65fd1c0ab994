#!/usr/bin/env bash
# ulmar.exe under Wine on the test display, driven through its native
# controls by win_driver.exe, with COM1 on the emulated line (detectors 1, 5
# and 17 at 19200 bit/s, two stop bits): the title, the port search, a read
# of detector 5, standby of all, the About box on F1, closing.
#   window_test.sh EMULATOR ULMAR.EXE WIN_DRIVER.EXE VERSION [SCREENSHOT.png]
# The screenshot is taken after the read of detector 5. ULMAR_WINE_ARCH=win32
# runs the 32-bit build in a 32-bit prefix that says it is Windows XP.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 ulmar=$2 driver=$3 version=$4 shot=${5:-}
. "$(dirname "$0")/scratch.sh"
need_programs "$ulmar" "$driver"
need_display
wine_arch_or_skip
scratch_folder window

# Every frame the emulator hears, with the time it came (ms since the epoch).
stamp() { while IFS= read -r line; do echo "$((${EPOCHREALTIME/./} / 1000)) $line"; done; }
"$emulator" --path-file "$work/pty" > >(stamp > "$work/emulator.log") 2> "$work/emulator.err" &
emulator_pid=$!
wait_for_pty

title="Программа Ulmar_v.$version"
read_command="Чтение содержимого регистра (команда 0х04)"
standby_all="Установка всех извещателей в Дежурный режим"

# Inside the private Wine environment: start the program, drive it step by
# step (each step's output in its own file), take the screenshot, close it.
export ULMAR_EXE=$ulmar DRIVER_EXE=$driver WORK=$work TITLE=$title \
    READ_COMMAND=$read_command STANDBY_ALL=$standby_all
session='
d() { wine "$DRIVER_EXE" window "$TITLE" 60000 "$@"; }
wine cmd /c ver > "$WORK/version.txt" 2>&1
wine "$ULMAR_EXE" > "$WORK/ulmar.out" 2>&1 &
app=$!
d click "COM порт" wait-items COM1 10000 dump > "$WORK/search.txt" 2>&1
d select "$READ_COMMAND" slider 5 click "Послать запрос" \
    wait-text "00001000 00000001" 10000 no-dialog dump > "$WORK/read.txt" 2>&1
# The window as an X window, found by the title Wine gives it.
wid=$(xdotool search --name "^$TITLE\$" 2>/dev/null | head -n 1 || true)
[ -n "$wid" ] && import -window "$wid" "$WORK/shot.png" 2>/dev/null || true
d select "$STANDBY_ALL" click "Послать запрос" sleep 1500 no-dialog > "$WORK/standby.txt" 2>&1
d key F1 dialog 10000 > "$WORK/about.txt" 2>&1
d close 10000 > "$WORK/close.txt" 2>&1
closed=gone
for _ in $(seq 100); do kill -0 $app 2>/dev/null || break; sleep 0.1; done
kill -0 $app 2>/dev/null && closed=running
echo "$closed" > "$WORK/app.txt"
'
# Wine only inside wine-private.sh: a mount namespace with a private-dev /dev, no real serial port.
"$root/scripts/wine-private.sh" --arch "$wine_arch" --com 1="$pty" --timeout 240 -- --shell bash -c "$session" || true

# Console output of Windows programs ends its lines with CR LF.
sed -i 's/\r$//' "$work"/*.txt

passed=0 failed=0
check() {  # WHAT FILE PATTERN: the step's output holds the pattern
    if grep -qF -- "$3" "$work/$2" 2>/dev/null; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $1: no '$3' in $2:"
        sed 's/^/    /' "$work/$2" 2>/dev/null || echo "    (no output)"
    fi
}
# The 32-bit prefix is Windows XP (NT 5.1) to the program.
[ "$wine_arch" = win32 ] && check "the prefix says Windows XP" version.txt "Windows 5.1."
check "window title" search.txt "window: $title at "
check "port search lists the mapped port" search.txt 'entries " COM1 \n" selected 0'
check "read shows the bit pattern" read.txt '00001000 00000001'
check "read shows the type" read.txt 'text " ИПП 3ИК "'
for row in " Подогрев вкл" " Чувствительность высокая" " Самотестирование вкл" " Перегрузки нет" " Режим Пожар"; do
    check "read shows the state lines" read.txt "\"$row\""
done
check "About box on F1" about.txt "dialog:    О программе"
check "About box text" about.txt "Программа Ulmar предназначена"
check "the window closes" app.txt gone

# Standby of all: the broadcast reaches the line well under a second after
# the click.
clicked=$(sed -n 's/^clicked \([0-9]*\)$/\1/p' "$work/standby.txt")
heard=$(awk '$2 == "<-" && $3 == "00" && $4 == "06" { print $1; exit }' "$work/emulator.log")
if [ -n "$clicked" ] && [ -n "$heard" ] && [ $((heard - clicked)) -lt 500 ]; then
    passed=$((passed + 1))
    echo "standby of all reached the line $((heard - clicked)) ms after the click"
else
    failed=$((failed + 1))
    echo "FAIL: standby of all: clicked at '${clicked}', heard at '${heard}'"
    sed 's/^/    /' "$work/standby.txt" "$work/emulator.log"
fi

if [ -n "$shot" ] && [ -s "$work/shot.png" ]; then
    mkdir -p "$(dirname "$shot")"
    cp "$work/shot.png" "$shot"
    echo "screenshot after the read of detector 5: $shot"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
