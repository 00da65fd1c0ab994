#!/usr/bin/env bash
# ulmar-cli.exe under Wine with COM1 on the emulated line (detectors 1, 5
# and 17 at 19200 bit/s, two stop bits). Each command's standard output,
# standard error and exit status must be those of the Linux build on the
# same line, apart from the CR LF line ends Windows writes; a few are also
# checked word for word. COM2 is a second line of the emulator with the same
# detectors, whose converter the monitor sees pulled out and put back.
#   cli_test.sh EMULATOR ULMAR-CLI.EXE LINUX-ULMAR-CLI
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$1 cli=$2 linux_cli=$3
[ -f "$cli" ] || { echo "FAIL: $cli is missing (scripts/build-windows.sh builds it)"; exit 1; }
cli=$(realpath "$cli")  # the commissioning runs in the work folder

. "$(dirname "$0")/scratch.sh"
wine_arch_or_skip
scratch_folder cli
# The test lamp's commands go to the emulator through a pipe kept open here.
mkfifo "$work/lamp"
exec 7<>"$work/lamp"
"$emulator" --path-file "$work/pty" --line --line --link "$work/line2" < "$work/lamp" \
    > "$work/emulator.log" 2>&1 &
emulator_pid=$!
wait_for_pty

# NAME|ARGUMENTS (COMPORT stands for the port: COM1 under Wine, the
# emulator's terminal on Linux); the Linux build runs them first.
# The scans allow 300 ms for an answer: under Wine on a busy machine the
# default 20 ms can pass before Wine hands over the bytes.
cases=(
    "read|read --port COMPORT"
    "read-device-path|read --port \\\\.\\COM1 --address 5"
    "read-json|read --port COMPORT --address 5 --json"
    "scan|scan --port COMPORT --from 1 --to 6 --speeds 19200 --stop-bits 2 --turnaround 300"
    "scan-json|scan --port COMPORT --from 4 --to 6 --speeds 19200 --stop-bits 2 --turnaround 300 --json"
    "silent|read --port COMPORT --address 9"
)

printf '%s\n' "${cases[@]}" > "$work/cases"
while IFS="|" read -r name args; do
    args=${args//COMPORT/$pty}
    args=${args//\\\\.\\COM1/$pty}
    read -ra argv <<< "$args"
    rc=0
    "$linux_cli" "${argv[@]}" > "$work/$name.linux.out" 2> "$work/$name.linux.err" || rc=$?
    echo $rc > "$work/$name.linux.rc"
done < "$work/cases"

export CLI=$cli WORK=$work
# Wine only inside wine-private.sh: a mount namespace with a private-dev /dev, no real serial port.
"$root/scripts/wine-private.sh" --arch "$wine_arch" --com 1="$pty" --com 2="$work/line2" \
    --timeout 280 -- --shell bash -c '
    while IFS="|" read -r name args; do
        args=${args//COMPORT/COM1}
        # read -r: the backslashes of the device path stay.
        read -ra argv <<< "$args"
        wine "$CLI" "${argv[@]}" > "$WORK/$name.win.out" 2> "$WORK/$name.win.err"
        echo $? > "$WORK/$name.win.rc"
    done < "$WORK/cases"
    # Forms of --port that are not for Windows, and a port Windows lacks.
    wine "$CLI" read --port /dev/ttyUSB0 > "$WORK/linux-path.win.out" 2> "$WORK/linux-path.win.err"
    echo $? > "$WORK/linux-path.win.rc"
    wine "$CLI" read --port COM7 > "$WORK/missing.win.out" 2> "$WORK/missing.win.err"
    echo $? > "$WORK/missing.win.rc"
    # Detector 1 is factory-fresh: it gets address 2, logged in local time
    # with the offset (in the zone form the C runtime reads from TZ).
    (cd "$WORK" && TZ=XXX+3:30 wine "$CLI" commission --port COM1 --first-address 2 --count 1 \
        --log site.csv > commission.win.out 2>&1; echo $? > commission.win.rc)
    # The broadcast, and detector 5 after it.
    wine "$CLI" standby --port COM1 --all --json > "$WORK/standby.win.out" 2>&1
    echo $? > "$WORK/standby.win.rc"
    wine "$CLI" read --port COM1 --address 5 > "$WORK/after-standby.win.out" 2>&1
    # A site list read through the Windows reader, and one that is not there.
    printf "address,speed,stop_bits,name\r\n5,19200,2,Насосная\r\n" > "$WORK/targets.csv"
    (cd "$WORK" && wine "$CLI" monitor --port COM1 --targets targets.csv --duration 1 \
        > targets.win.out 2> targets.win.err; echo $? > targets.win.rc)
    (cd "$WORK" && wine "$CLI" monitor --port COM1 --targets none.csv \
        > no-targets.win.out 2> no-targets.win.err; echo $? > no-targets.win.rc)
    # Two ports named as given, one of them missing, in the scan.
    wine "$CLI" scan --port COM1 --port COM9 --from 5 --to 5 --speeds 19200 --stop-bits 2 \
        --turnaround 300 --json > "$WORK/scan-two.win.out" 2> "$WORK/scan-two.win.err"
    echo $? > "$WORK/scan-two.win.rc"
    # The monitor on a port Windows lacks: refused at once, not watched for
    # the whole duration.
    start=$(date +%s%N)
    wine "$CLI" monitor --port COM9 --addresses 5 --duration 30 \
        > "$WORK/monitor-missing.win.out" 2> "$WORK/monitor-missing.win.err"
    echo $? > "$WORK/monitor-missing.win.rc"
    echo $((($(date +%s%N) - start) / 1000000)) > "$WORK/monitor-missing.win.ms"
    # Beside a good line: named once with its reason, never away nor back.
    wine "$CLI" monitor --port COM1 --port COM9 --addresses 5 --duration 3 --json \
        > "$WORK/monitor-beside.win.out" 2> "$WORK/monitor-beside.win.err"
    echo $? > "$WORK/monitor-beside.win.rc"
    # COM2 pulled out once the monitor has read detector 5 there, and put back
    # two seconds after the monitor says the line is away; COM1 beside it, so
    # that the events of the line are shown.
    seen() {  # TEXT: within 10 s the monitor has printed it
        for _ in $(seq 100); do
            grep -q "$1" "$WORK/pulled.win.out" 2>/dev/null && return 0
            sleep 0.1
        done
        return 1
    }
    wine "$CLI" monitor --port COM1 --port COM2 --addresses 5 --duration 20 --json \
        > "$WORK/pulled.win.out" 2> "$WORK/pulled.win.err" &
    monitor=$!
    seen "\"port\":\"COM2\",\"address\":5,.*\"event\":\"first\"" &&
        echo "unplug 2" > "$WORK/lamp" && seen "\"port\":\"COM2\",\"event\":\"line_away\"" &&
        sleep 2
    wc -l < "$WORK/pulled.win.out" > "$WORK/pulled.unplugged-lines"
    echo "replug 2" > "$WORK/lamp"
    wait $monitor
    echo $? > "$WORK/pulled.win.rc"
' || true

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
show() { sed 's/^/    | /' "$1" | cat -A | sed 's/\$$//'; }
lf() { sed 's/\r$//' "$1"; }

# The same as the Linux build, and every line ended by CR LF.
while IFS="|" read -r name _; do
    for part in out err rc; do
        if [ ! -f "$work/$name.win.$part" ]; then
            fail "$name: ulmar-cli.exe did not run"; break
        fi
        if [ "$(lf "$work/$name.win.$part")" = "$(cat "$work/$name.linux.$part")" ]; then
            pass
        else
            fail "$name: standard $part differs from the Linux build's; ulmar-cli.exe:"
            show "$work/$name.win.$part"
            echo "  Linux:"; show "$work/$name.linux.$part"
        fi
    done
    if [ -s "$work/$name.win.out" ] && grep -qv $'\r$' "$work/$name.win.out"; then
        fail "$name: a line of standard output is not ended by CR LF"
    fi
done < "$work/cases"

expect() {  # WHAT FILE TEXT (the whole file, line ends LF)
    if [ "$(lf "$work/$2")" = "$3" ]; then pass; else
        fail "$1: expected"; printf '%s\n' "$3" | sed 's/^/    | /'; echo "  got:"; show "$work/$2"
    fi
}
expect "read succeeds" read.win.rc 0
expect "read of detector 5 through \\\\.\\COM1" read-device-path.win.out \
"00001000 00000001
 ИПП 3ИК 
 Подогрев вкл
 Чувствительность высокая
 Самотестирование вкл
 Перегрузки нет
 Режим Пожар"
expect "read in JSON" read-json.win.out \
'{"address":5,"speed":19200,"stop_bits":2,"state":2049,"bits":"00001000 00000001","type":"ИПП 3ИК","lines":["Подогрев вкл","Чувствительность высокая","Самотестирование вкл","Перегрузки нет","Режим Пожар"]}'
expect "scan succeeds" scan.win.rc 0
expect "scan finds detectors 1 and 5" scan.win.out \
"Адрес 1, 19200 бит/сек, СтопБитов 2: 00000000 00000000, ИПП ИК/УФ, Чувствительность высокая, Самотестирование вкл, Перегрузки нет, Дежурный режим
Адрес 5, 19200 бит/сек, СтопБитов 2: 00001000 00000001, ИПП 3ИК, Подогрев вкл, Чувствительность высокая, Самотестирование вкл, Перегрузки нет, Режим Пожар"
expect "scan draws no progress line into a file" scan.win.err ""
expect "a silent address fails" silent.win.rc 1
expect "a silent address gives the read failure" silent.win.err \
"  Сбой чтения. Проверьте 
номер порта, адрес и скорость."
expect "a Linux device path is wrong usage on Windows" linux-path.win.rc 2
expect "the usage text shows the Windows device path" linux-path.win.err \
"ulmar-cli: --port: COM порт (COM3) или устройство (\\\\.\\COM3), а не «/dev/ttyUSB0»
Справка: ulmar-cli read --help"
expect "a port Windows lacks" missing.win.rc 3
expect "a port Windows lacks is missing, not busy, and named as given" missing.win.err \
"Невозможно соединиться с ведомым
ulmar-cli: порт COM7 не найден"
expect "commissioning succeeds" commission.win.rc 0
if [ -f "$work/site.csv" ]; then
    head -n 1 "$work/site.csv" > "$work/log-header"
    sed -n '2,$s/^[^,]*,//p' "$work/site.csv" > "$work/log-lines"
    stamp=$(sed -n '2s/,.*//p' "$work/site.csv")
    expect "the log's header" log-header "time,port,address,speed,stop_bits,type,state,status"
    expect "the log's line names the port as given" log-lines 'COM1,2,19200,2,ИПП ИК/УФ,0,echo'
    if [[ "$stamp" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}-03:30$ ]] &&
        [ $(( $(date +%s) - $(date -d "$stamp" +%s) )) -lt 120 ]; then pass; else
        fail "the log's time is not now at -03:30: '$stamp' (now $(date -u +%FT%TZ))"
    fi
else
    fail "commissioning wrote no log:"; show "$work/commission.win.out"
fi
expect "standby of all succeeds" standby.win.rc 0
expect "standby of all in JSON" standby.win.out \
'{"address":0,"speed":19200,"stop_bits":2,"done":true,"text":"Все извещатели переведены в Дежурный режим"}'
if lf "$work/after-standby.win.out" | grep -qx ' Дежурный режим'; then pass; else
    fail "detector 5 is not in standby after the broadcast:"; show "$work/after-standby.win.out"
fi

expect "a site list is watched" targets.win.rc 0
if lf "$work/targets.win.out" | grep -q '«Насосная»: Первый ответ: ИПП 3ИК'; then pass; else
    fail "the site list's detector was not watched:"; show "$work/targets.win.out"
fi
expect "a site list that is not there is wrong usage" no-targets.win.rc 2
expect "a site list that is not there is named" no-targets.win.err \
"ulmar-cli: --targets: не открыть файл none.csv
Справка: ulmar-cli monitor --help"

# Two ports in the scan, each named as given: COM1 in its finding (or, had
# detector 5 missed its time, in the text that says so), COM9 as missing.
expect "a scan of two ports, one missing, fails as the missing port" scan-two.win.rc 3
scanned=$(lf "$work/scan-two.win.out"; lf "$work/scan-two.win.err")
if grep -q '"port":"COM1","address":5,\|порт COM1: ' <<< "$scanned" &&
    grep -qx 'ulmar-cli: порт COM9 не найден' <<< "$scanned" &&
    ! grep -qF '\COM' <<< "$scanned"; then pass; else
    fail "the scan does not name its ports as given:"
    show "$work/scan-two.win.out"; show "$work/scan-two.win.err"
fi

# The monitor on a missing port: at once, as on Linux.
expect "the monitor refuses a port Windows lacks" monitor-missing.win.rc 3
expect "the monitor says the port is missing" monitor-missing.win.err \
"Невозможно соединиться с ведомым
ulmar-cli: порт COM9 не найден"
ms=$(cat "$work/monitor-missing.win.ms" 2>/dev/null || echo none)
if [[ "$ms" =~ ^[0-9]+$ ]] && [ "$ms" -lt 15000 ]; then pass; else
    fail "the monitor took $ms ms to refuse a missing port (its duration was 30 s)"
fi
expect "beside a good line, the missing port fails the run" monitor-beside.win.rc 3
beside=$(lf "$work/monitor-beside.win.out")
if [ "$(lf "$work/monitor-beside.win.err" | grep -c 'Порт COM9 не найден')" = 1 ] &&
    grep -q '"port":"COM9","identity":"COM9","cycles":0,.*"error":"Порт COM9 не найден"' <<< "$beside" &&
    ! grep -q '"event":"line_away"\|"event":"line_back"' <<< "$beside" &&
    grep -q '"port":"COM1","address":5,.*"event":"first"' <<< "$beside"; then pass; else
    fail "beside COM1, COM9 is not refused once and left alone:"
    show "$work/monitor-beside.win.out"; show "$work/monitor-beside.win.err"
fi

# The pulled converter: one away, one back after it was put back, and the
# detector read again.
pulled=$(lf "$work/pulled.win.out")
unplugged=$(cat "$work/pulled.unplugged-lines" 2>/dev/null || echo 0)
aways=$(grep -c '"port":"COM2","event":"line_away"' <<< "$pulled" || true)
backs=$(grep -c '"port":"COM2","event":"line_back"' <<< "$pulled" || true)
early=$(head -n "$unplugged" <<< "$pulled" | grep -c '"port":"COM2","event":"line_back"' || true)
if [ "$aways" = 1 ] && [ "$backs" = 1 ] && [ "$early" = 0 ] &&
    grep -A100 '"port":"COM2","event":"line_back"' <<< "$pulled" |
        grep -q '"port":"COM2","address":5,.*"event":"back"'; then
    pass
else
    fail "a pulled converter gave $aways away, $backs back ($early before it was put back):"
    show "$work/pulled.win.out"
fi
expect "the monitor ends well once the line is back" pulled.win.rc 0

echo "$passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
    echo "the emulator saw:"; sed 's/^/    /' "$work/emulator.log" | tail -n 40
fi
[ "$failed" -eq 0 ]
