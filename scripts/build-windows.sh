#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 and packs them:
#   build-windows/ulmar-<version>-win64.zip    64-bit (--arch x86_64, the default)
#   build-windows32/ulmar-<version>-win32.zip  32-bit (--arch i686)
# each with ulmar.exe, ulmar-cli.exe and a short text for the installer.
#
#   scripts/build-windows.sh [--arch A]           libraries (once), programs, zip
#   scripts/build-windows.sh [--arch A] --libs    only the libraries
#   scripts/build-windows.sh [--arch A] --tests   programs, zip and the Windows test programs
#
# Both builds are for Windows XP and later (_WIN32_WINNT 0x0501, see
# cmake/WindowsBuild.cmake): the compiler's POSIX thread library
# (winpthreads) is rebuilt from Debian's mingw-w64 source package for XP, since
# the one Debian ships imports GetTickCount64 (Vista), and
# scripts/check-windows-imports.sh checks every import against XP SP3's.
#
# wxWidgets, libmodbus, SQLite, winpthreads (Debian's source packages, with
# Debian's patches) and GoogleTest (from /usr/src/googletest) are built once into a
# cache outside the clone, one folder per library, version, toolchain (which
# names the architecture) and recipe:
#   ${ULMAR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ulmar-win}/<lib>-<version>-<toolchain>-<recipe>
# so that a second run takes seconds. ULMAR_JOBS sets the parallel jobs (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
libs_only=0
tests=0
arch=x86_64
usage() { echo "usage: $0 [--arch x86_64|i686] [--libs|--tests]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
        --libs) libs_only=1 ;;
        --tests) tests=1 ;;
        --arch) [ $# -ge 2 ] || usage; arch=$2; shift ;;
        *) usage ;;
    esac
    shift
done
case "$arch" in
    x86_64) bits=64; build="$root/build-windows" ;;
    i686) bits=32; build="$root/build-windows32" ;;
    *) usage ;;
esac

"$root/scripts/setup-deps.sh" windows

export ULMAR_WIN_CACHE=${ULMAR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ulmar-win}
cache=$ULMAR_WIN_CACHE
jobs=${ULMAR_JOBS:-2}
host=$arch-w64-mingw32
toolchain_file="$root/cmake/mingw-w64-$arch.cmake"
cc=$host-gcc-posix
cxx=$host-g++-posix
toolchain="$host-posix-gcc$($cxx -dumpversion | sed 's/-.*//')"
# Bumped when the way a library is built here changes, so a stale build is
# not reused.
recipe=r1
mkdir -p "$cache/build"

log() { echo "build-windows: $*" >&2; }

# build_once KEY FUNCTION: runs FUNCTION PREFIX STAGE unless $cache/KEY is
# complete. The function builds for PREFIX (the paths inside the library's
# files name it) and installs under the staging root STAGE, which is moved
# into place once the install is whole. A lock keeps two runs from building
# the same library at once.
build_once() {
    local key=$1 fn=$2 prefix="$cache/$1"
    exec {lock}>"$cache/$key.lock"
    flock "$lock"
    if [ ! -f "$prefix/.complete" ]; then
        log "building $key (once; the log is $cache/$key.log)"
        rm -rf "$prefix" "$prefix.stage"
        local start=$SECONDS
        # In the background, so that errexit holds inside the build.
        ("$fn" "$prefix" "$prefix.stage") > "$cache/$key.log" 2>&1 &
        if ! wait $!; then
            tail -n 30 "$cache/$key.log" >&2
            log "building $key failed"
            exit 1
        fi
        mv "$prefix.stage$prefix" "$prefix"
        rm -rf "$prefix.stage"
        touch "$prefix/.complete"
        log "built $key in $((SECONDS - start)) s"
    fi
    exec {lock}>&-
}

fetch_source() {  # PACKAGE VERSION -> prints the unpacked folder
    local dir="$cache/src/$1-$2"
    if [ ! -f "$dir/.fetched" ]; then
        "$root/scripts/win-sources.sh" fetch "$1" "$dir" >&2
        touch "$dir/.fetched"
    fi
    echo "$dir"
}

build_modbus() {
    local prefix=$1 stage=$2 src b
    src=$(fetch_source libmodbus "$modbus_version")
    b="$cache/build/libmodbus-$toolchain"
    rm -rf "$b"; cp -a "$src" "$b"
    cd "$b"
    ./autogen.sh
    ./configure --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
        --enable-static --disable-shared --disable-tests CC=$cc
    nice make -j"$jobs"
    make install DESTDIR="$stage"
    cd /; rm -rf "$b"
}

# The compiler's POSIX thread library, for Windows XP: Debian's own
# (mingw-w64-*-dev) is built for the headers' default _WIN32_WINNT, so that
# its timed waits call GetTickCount64, which XP lacks; built for 0x0501 they
# count with QueryPerformanceCounter instead. gcc's own -lpthread finds it
# first (ULMAR_WIN_THREAD_LIB in cmake/WindowsBuild.cmake).
build_winpthreads() {
    local prefix=$1 stage=$2 src b
    src=$(fetch_source mingw-w64 "$mingw_version")
    b="$cache/build/winpthreads-$toolchain"
    rm -rf "$b"; mkdir -p "$b"
    cd "$b"
    "$src/mingw-w64-libraries/winpthreads/configure" --host=$host --build="$(gcc -dumpmachine)" \
        --prefix="$prefix" --enable-static --disable-shared CC=$cc \
        CFLAGS="-O2 -D_WIN32_WINNT=0x0501 -DWINVER=0x0501"
    nice make -j"$jobs"
    make install DESTDIR="$stage"
    cp "$stage$prefix/lib/libwinpthread.a" "$stage$prefix/lib/libpthread.a"
    cd /; rm -rf "$b"
}

# SQLite for the site file: Debian's source tree makes its single-file
# amalgamation here (its generators, lemon and mkkeywordhash, are built for
# this machine and tclsh runs its scripts), which is compiled for Windows XP
# into a static library, threads serialized as on Linux.
build_sqlite() {
    local prefix=$1 stage=$2 src b
    src=$(fetch_source sqlite3 "$sqlite_version")
    b="$cache/build/sqlite3-$toolchain"
    rm -rf "$b"; mkdir -p "$b"
    cd "$b"
    "$src/configure" --disable-tcl --disable-readline --disable-load-extension
    nice make -j"$jobs" sqlite3.c
    nice $cc -O2 -c sqlite3.c -o sqlite3.o -D_WIN32_WINNT=0x0501 -DWINVER=0x0501 \
        -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_FOREIGN_KEYS=0
    $host-ar rcs libsqlite3.a sqlite3.o
    mkdir -p "$stage$prefix/include" "$stage$prefix/lib"
    cp sqlite3.h sqlite3ext.h "$stage$prefix/include/"
    cp libsqlite3.a "$stage$prefix/lib/"
    cd /; rm -rf "$b"
}

build_wx() {
    local prefix=$1 stage=$2 src b
    src=$(fetch_source wxwidgets3.2 "$wx_version")
    b="$cache/build/wxwidgets-$toolchain"
    rm -rf "$b"; mkdir -p "$b"
    cd "$b"
    # Core and base only, and none of what Debian's source leaves out
    # (zlib, PNG, JPEG, TIFF, expat).
    "$src/configure" --host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" \
        --with-msw --disable-shared --disable-debug_info --disable-tests \
        --disable-precomp-headers --disable-dependency-tracking \
        --without-libpng --without-libjpeg --without-libtiff --without-zlib \
        --without-expat --without-liblzma --without-libcurl --without-opengl \
        --disable-xrc --disable-html --disable-htmlhelp --disable-aui \
        --disable-propgrid --disable-ribbon --disable-richtext --disable-stc \
        --disable-webview --disable-mediactrl --disable-sockets --disable-protocols \
        --disable-url --disable-webrequest --disable-fs_inet --disable-fs_zip \
        --disable-zipstream --disable-debugreport --disable-svg \
        CC=$cc CXX=$cxx
    nice make -j"$jobs"
    make install DESTDIR="$stage"
    cd /; rm -rf "$b"
}

build_gtest() {
    local prefix=$1 stage=$2 b="$cache/build/googletest-$toolchain"
    rm -rf "$b"
    cmake -S /usr/src/googletest -B "$b" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -DBUILD_SHARED_LIBS=OFF
    nice cmake --build "$b" -j"$jobs"
    DESTDIR="$stage" cmake --install "$b"
    rm -rf "$b"
}

wx_version=$("$root/scripts/win-sources.sh" version wxwidgets3.2)
modbus_version=$("$root/scripts/win-sources.sh" version libmodbus)
sqlite_version=$("$root/scripts/win-sources.sh" version sqlite3)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
mingw_version=$("$root/scripts/win-sources.sh" version mingw-w64)
wx_key="wxwidgets-$wx_version-$toolchain-$recipe"
modbus_key="libmodbus-$modbus_version-$toolchain-$recipe"
sqlite_key="sqlite3-$sqlite_version-$toolchain-$recipe"
gtest_key="googletest-$gtest_version-$toolchain-$recipe"
pthread_key="winpthreads-$mingw_version-$toolchain-xp-$recipe"

# The small ones first, then wxWidgets; each under its own lock, so a
# second run waiting on one does not hold up the others.
build_once "$pthread_key" build_winpthreads
build_once "$modbus_key" build_modbus
build_once "$sqlite_key" build_sqlite
if [ $tests -eq 1 ] || [ $libs_only -eq 1 ]; then
    build_once "$gtest_key" build_gtest
fi
build_once "$wx_key" build_wx
[ $libs_only -eq 1 ] && exit 0

# The programs, cross-built from this tree.
wx_prefix="$cache/$wx_key"
modbus_prefix="$cache/$modbus_key"
sqlite_prefix="$cache/$sqlite_key"
gtest_prefix="$cache/$gtest_key"
pthread_prefix="$cache/$pthread_key"
mkdir -p "$build"
export PKG_CONFIG_LIBDIR="$modbus_prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release -DULMAR_TESTS=$([ $tests -eq 1 ] && echo ON || echo OFF) \
    -DwxWidgets_CONFIG_EXECUTABLE="$wx_prefix/bin/wx-config" \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" \
    -DULMAR_WIN_THREAD_LIB="$pthread_prefix/lib" \
    "-DULMAR_WIN_PREFIXES=$wx_prefix;$modbus_prefix;$sqlite_prefix;$gtest_prefix" > "$build/configure.log" ||
    { cat "$build/configure.log" >&2; exit 1; }
nice cmake --build "$build" -j"$jobs"

programs=("$build/app/ulmar.exe" "$build/cli/ulmar-cli.exe")

# Only system DLLs, and only functions that Windows XP SP3 exports: the
# imports are listed beside the programs and checked.
# The site file's SQLite is in neither program yet; its test program, which
# holds it, is checked beside them.
checked=("${programs[@]}")
[ $tests -eq 1 ] && checked+=("$build/tests/windows/programs/win_site_file_test.exe")
"$root/scripts/check-windows-imports.sh" "${checked[@]}" > "$build/imports.txt" ||
    { cat "$build/imports.txt" >&2; exit 1; }

# The version and the zip's text as CMake made them from the project's version.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "build-windows: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name="ulmar-$version-win$bits"
stage="$build/$name"
rm -rf "$stage" "$build/$name.zip"
mkdir -p "$stage"
cp "${programs[@]}" "$stage/"
# Notepad of every Windows version reads UTF-8 with a byte-order mark and
# CR LF line ends. The text is the same for both builds but for the number
# of bits (%BITS%) and the lines of the other build (%32%, %64%).
other=$((96 - bits))
{ printf '\xef\xbb\xbf'
  sed "/^%$other%/d; s/^%$bits%//; s/%BITS%/$bits/g; s/\$/\r/" "$build/readme-ru.txt"; } > "$stage/readme-ru.txt"
(cd "$build" && zip -q -r -X "$name.zip" "$name")
log "$build/$name.zip: $(cd "$stage" && ls | tr '\n' ' ')"
