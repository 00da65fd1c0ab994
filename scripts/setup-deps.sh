#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs, and
# only those that are missing. Idempotent; uses sudo when not root.
#   scripts/setup-deps.sh run     build and start the program
#   scripts/setup-deps.sh cli     ulmar-cli and the emulator only (-DULMAR_GUI=OFF)
#   scripts/setup-deps.sh test    build and run every test
#   scripts/setup-deps.sh bench   the benchmarks
#   scripts/setup-deps.sh fuzz    the fuzz targets (scripts/fuzz.sh: clang and its runtime)
#   scripts/setup-deps.sh shot    screenshots of the window (scripts/screenshot.sh)
#   scripts/setup-deps.sh package the Debian package (scripts/package.sh)
#   scripts/setup-deps.sh windows the Windows cross build
#   scripts/setup-deps.sh wine    the Windows build and Wine to run it
set -euo pipefail

# libsqlite3-dev: the site file (site/SiteFile.h).
cli_pkgs=(build-essential cmake pkg-config libmodbus-dev nlohmann-json3-dev libsqlite3-dev)
run_pkgs=("${cli_pkgs[@]}" libwxgtk3.2-dev libgtk-3-dev fonts-liberation util-linux)
# tshark reads the capture files the program writes; the screen reader's
# test reads the windows over AT-SPI on a bus of its own; sqlite3 looks at
# the site files the tests make.
test_pkgs=("${run_pkgs[@]}" googletest libgtest-dev xvfb xauth xdotool x11-utils
           g++-mingw-w64-x86-64 file procps dpkg-dev lintian desktop-file-utils ccache
           tshark ser2net mbpoll at-spi2-core dbus-daemon libatspi2.0-dev sqlite3)
# The Windows builds: the cross compilers (64- and 32-bit) in their POSIX
# thread variant, the tools to fetch and prepare Debian's source packages
# (tcl: SQLite's source makes its amalgamation with tclsh), zip, and the
# JSON headers they share with the Linux build.
windows_pkgs=(cmake g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
              binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix
              gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 dpkg-dev autoconf
              automake libtool make googletest zip util-linux nlohmann-json3-dev
              tcl gcc)

# The Windows build runs its tests under Wine (64-bit only), with the fonts
# the layout assumes and a screenshot tool.
# Wine itself is only ever started inside scripts/wine-private.sh (a mount
# namespace with a private-dev /dev), since it maps every /dev/ttyS* to a COM port.
wine_pkgs=(wine wine64 fonts-liberation imagemagick xvfb xauth)
# The 32-bit build's tests run under the 32-bit Wine (wine32, of the i386
# architecture, which is added for it). Only a kernel that runs 32-bit
# programs can start it (scripts/runs-32bit.sh); elsewhere it is left out,
# and those tests say why and are skipped.
here=$(cd "$(dirname "$0")" && pwd)
if "$here/runs-32bit.sh" 2>/dev/null; then
    wine_pkgs+=(wine32:i386)
fi
test_pkgs+=("${windows_pkgs[@]}" "${wine_pkgs[@]}")
bench_pkgs=("${test_pkgs[@]}" mbpoll libx11-dev)
fuzz_pkgs=("${cli_pkgs[@]}" clang-14 libclang-rt-14-dev)
package_pkgs=("${run_pkgs[@]}" dpkg-dev file)
shot_pkgs=("${run_pkgs[@]}" xvfb xauth xdotool imagemagick)

case "${1:-run}" in
    run) wanted=("${run_pkgs[@]}") ;;
    cli) wanted=("${cli_pkgs[@]}") ;;
    test) wanted=("${test_pkgs[@]}") ;;
    bench) wanted=("${bench_pkgs[@]}") ;;
    fuzz) wanted=("${fuzz_pkgs[@]}") ;;
    shot) wanted=("${shot_pkgs[@]}") ;;
    package) wanted=("${package_pkgs[@]}") ;;
    windows) wanted=("${windows_pkgs[@]}") ;;
    wine) wanted=("${windows_pkgs[@]}" "${wine_pkgs[@]}") ;;
    *) echo "usage: $0 run|cli|test|bench|fuzz|shot|package|windows|wine" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wireshark-common asks whether non-root users may capture: they may not.
if printf '%s\n' "${missing[@]}" | grep -qx tshark; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" |
        "${sudo[@]}" debconf-set-selections
fi
case " ${missing[*]} " in
    *:i386" "*)
        dpkg --print-foreign-architectures | grep -qx i386 ||
            "${sudo[@]}" dpkg --add-architecture i386 ;;
esac
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
