#!/usr/bin/env bash
# Builds an optimised, sanitizer-free tree and prints the project's figures.
# Each section prints its own lines; goals are given beside the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

"$root/scripts/setup-deps.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULMAR_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ulmar bench_minimal_frame bench_startup \
    bench_gtk_empty bench_gtk_controls bench_port_search bench_requests bench_cli ulmar-cli \
    bench_scan bench_monitor bench_journal ulmar-emulator bench_net ulmar-test-gateway bench_lines \
    bench_site_file >/dev/null

# Window programs need a display: use the caller's, or a private Xvfb.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi

echo "== Start-up and memory beside two floors: an empty window and the same controls"
echo "   (medians of 7 runs each, the four programs taking turns, after a warm-up round; memory is"
echo "    the resident size once the window has settled; paint_cpu_ms: CPU used until the first paint)"
labels=("wx empty frame" "ulmar" "gtk empty window" "gtk with the controls")
mapfile -t rows < <("$build/tests/bench/bench_startup" 7 5 "$build/tests/bench/bench_minimal_frame" \
    "$build/app/ulmar" "$build/tests/bench/bench_gtk_empty" "$build/tests/bench/bench_gtk_controls")
[ ${#rows[@]} -eq 4 ] || { echo "bench: the start-up runs failed" >&2; exit 1; }
for i in 0 1 2 3; do
    printf '%-22s %s\n' "${labels[$i]}" "${rows[$i]}"
    key=${labels[$i]//[^a-z]/_}
    for kv in ${rows[$i]}; do eval "fig_${key}_${kv%%=*}=${kv#*=}"; done
done
awk -v wxe="$fig_wx_empty_frame_rss_kib" -v ul="$fig_ulmar_rss_kib" \
    -v gte="$fig_gtk_empty_window_rss_kib" -v gtc="$fig_gtk_with_the_controls_rss_kib" \
    -v ulp="$fig_ulmar_first_paint_ms" -v gtp="$fig_gtk_with_the_controls_first_paint_ms" \
    -v ulc="$fig_ulmar_paint_cpu_ms" -v gtc2="$fig_gtk_with_the_controls_paint_cpu_ms" \
    -v cpu="$fig_ulmar_idle_cpu_percent" 'BEGIN {
    wx = (ul - wxe) / 1024; gtk = (gtc - gte) / 1024
    printf "memory the controls add:   wx %.1f MB (%.1f - %.1f), gtk %.1f MB (%.1f - %.1f): %.2fx (goal: within 1.3x) %s\n",
           wx, ul / 1024, wxe / 1024, gtk, gtc / 1024, gte / 1024, wx / gtk, wx / gtk <= 1.3 ? "met" : "MISSED"
    printf "start-up, first paint:     ulmar %.0f ms, gtk with the controls %.0f ms: %.2fx (goal: within 1.3x) %s\n",
           ulp, gtp, ulp / gtp, ulp / gtp <= 1.3 ? "met" : "MISSED"
    printf "CPU until the first paint: ulmar %.0f ms, gtk with the controls %.0f ms: %.2fx\n",
           ulc, gtc2, ulc / gtc2
    printf "idle CPU of ulmar:         %.2f %% (goal: under 1 %%) %s\n", cpu, cpu < 1 ? "met" : "MISSED"
}'

echo
echo "== Detector requests against the emulator on a pseudo-terminal"
echo "   (goals: a read by the window within 1.1x of the bare library sequence; standby of all under 50 ms)"
"$build/tests/bench/bench_requests"

echo
echo "== COM port search over a private device directory"
"$build/tests/bench/bench_port_search"

echo
echo "== ulmar-cli as a whole process against the emulator"
echo "   (goals: a read faster than mbpoll reading the same register; standby of all under 50 ms)"
"$build/tests/bench/bench_cli" "$build/cli/ulmar-cli"

echo
echo "== Line scan against the emulator with wire timing (about 8 minutes: the full scan twice)"
"$build/tests/bench/bench_scan"

echo
echo "== Line monitor against the emulator (wire timing; about 5 minutes with 100,000 polls)"
echo "   (goals: a cycle within 1.05x of its wire floor; change to event within a cycle + 50 ms;"
echo "    a dead detector costs the others at most 10 %; CPU under 5 % of a core; memory flat)"
"$build/tests/bench/bench_monitor" "$build/cli/ulmar-cli"

echo
echo "== Several lines at once: one emulator process serving a line per --line (wire timing; about 25 minutes)"
echo "   (goals: 4 lines scanned together within 1.05x of the slowest alone; 8 lines of 30 monitored together,"
echo "    each line's cycle within 1.05x of itself alone, CPU under 2 % of a core a line, memory flat"
echo "    over 100,000 polls; a lost line costs the others at most 2 %)"
"$build/tests/bench/bench_lines" "$build/cli/ulmar-cli" "$build/emulator/ulmar-emulator"

echo
echo "== The traffic journal's cost per exchange, without a line"
echo "   (goal: a read through the window with the journal window open adding under 50 us;"
echo "    measured on the window above, this is the journal's own share)"
"$build/tests/bench/bench_journal" "$build"

echo
echo "== The site file (SQLite in WAL mode, synchronous=FULL) on the disk of the build tree"
echo "   (goals: a commit of one event at most 2 ms (median); at most 100 bytes of file per event;"
echo "    a file of 1,000,000 events opened and continued in under 1 s, its report in under 3 s)"
"$build/tests/bench/bench_site_file" "$build"

echo
echo "== Network lines on loopback: ser2net (raw, RFC 2217) and a Modbus TCP gateway before the emulator"
"$build/tests/bench/bench_net" "$build/tests/net/ulmar-test-gateway" "$build/cli/ulmar-cli"

echo
echo "== Windows build (MinGW-w64, static) under Wine"
echo "   (goal: first paint within 1.3x of a minimal frame of the same cross toolchain)"
"$root/scripts/build-windows.sh" --tests > "$build/windows.log" 2>&1 ||
    { tail -n 30 "$build/windows.log"; exit 1; }
win="$root/build-windows"
printf 'ulmar.exe size: %s bytes (stripped, static)\n' "$(stat -c %s "$win/app/ulmar.exe")"
[ -f "$win/cli/ulmar-cli.exe" ] &&
    printf 'ulmar-cli.exe size: %s bytes\n' "$(stat -c %s "$win/cli/ulmar-cli.exe")"
"$build/emulator/ulmar-emulator" --path-file "$build/windows.pty" > /dev/null 2>&1 &
emulator_pid=$!
trap 'kill $emulator_pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$build/windows.pty" ] && break; sleep 0.05; done
# One Wine session: the launcher starts each program seven times inside it;
# a read by the command-line program is timed as a whole process, as a user
# starts it, beside the Linux build's.
export WIN=$win LINUX_CLI="$build/cli/ulmar-cli"
# Wine only inside wine-private.sh: a mount namespace with a private-dev /dev, no real serial port.
"$root/scripts/wine-private.sh" --com 1="$(cat "$build/windows.pty")" --timeout 600 -- --shell bash -c '
    wine "$WIN/tests/windows/programs/win_startup.exe" 1 "$WIN/tests/windows/programs/win_minimal_frame.exe" >/dev/null
    minimal=$(wine "$WIN/tests/windows/programs/win_startup.exe" 7 "$WIN/tests/windows/programs/win_minimal_frame.exe" | tr -d "\r")
    ulmar=$(wine "$WIN/tests/windows/programs/win_startup.exe" 7 "$WIN/app/ulmar.exe" | tr -d "\r")
    printf "%-14s %s\n" "minimal frame" "$minimal" "ulmar.exe" "$ulmar"
    a=${ulmar#first_paint_ms=}; a=${a%% *}; b=${minimal#first_paint_ms=}; b=${b%% *}
    if [ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt 0 ]; then
        ratio=$(awk -v a="$a" -v b="$b" "BEGIN { printf \"%.2f\", a / b }")
        verdict=$(awk -v r="$ratio" "BEGIN { print (r <= 1.3 ? \"met\" : \"NOT met\") }")
        echo "start-up under Wine, first paint: ulmar.exe $a ms, minimal frame $b ms: ${ratio}x (goal: within 1.3x) $verdict"
    fi
    if [ -f "$WIN/cli/ulmar-cli.exe" ]; then
        times=()
        for i in 1 2 3 4 5 6; do
            t0=${EPOCHREALTIME/./}
            wine "$WIN/cli/ulmar-cli.exe" read --port COM1 --address 5 >/dev/null 2>&1
            times+=($(( (${EPOCHREALTIME/./} - t0) / 1000 )))
        done
        echo "ulmar-cli.exe read of detector 5 under Wine, whole process: $(printf "%s\n" "${times[@]:1}" | sort -n | sed -n 3p) ms (median of 5 warm runs)"
    fi' | tr -d '\r'
if [ -x "$build/cli/ulmar-cli" ]; then
    times=()
    for i in 1 2 3 4 5 6; do
        t0=${EPOCHREALTIME/./}
        "$build/cli/ulmar-cli" read --port "$(cat "$build/windows.pty")" --address 5 >/dev/null 2>&1 || true
        times+=($(( (${EPOCHREALTIME/./} - t0) / 1000 )))
    done
    echo "ulmar-cli read of detector 5 on Linux, whole process: $(printf '%s\n' "${times[@]:1}" | sort -n | sed -n 3p) ms (median of 5 warm runs)"
fi
