#!/usr/bin/env bash
# ulmar-cli and the emulator build with -DULMAR_GUI=OFF in a tree that sees
# no toolkit: pkg-config knows only libmodbus, and CMake may not look for
# wxWidgets at all (a REQUIRED look then stops the configure). Release,
# no sanitizers, ccache when there is one, only the two programs.
#   no_toolkit_build.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=${1:?usage: no_toolkit_build.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: no_toolkit_build.sh SOURCE_DIR BUILD_DIR}

modbus_pc=$(pkg-config --variable=pcfiledir libmodbus)/libmodbus.pc
rm -rf "$build"
mkdir -p "$build/pkgconfig"
ln -s "$modbus_pc" "$build/pkgconfig/"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export PKG_CONFIG_LIBDIR="$build/pkgconfig" PKG_CONFIG_PATH=
if pkg-config --exists gtk+-3.0; then
    echo "pkg-config still finds GTK: the tree is not toolkit-free"
    exit 1
fi

cmake -S "$source_dir" -B "$build/tree" -DULMAR_GUI=OFF -DCMAKE_BUILD_TYPE=Release \
    -DULMAR_SANITIZE=OFF -DCMAKE_DISABLE_FIND_PACKAGE_wxWidgets=ON \
    "-DCMAKE_IGNORE_PATH=/usr/include/wx-3.2;/usr/lib/x86_64-linux-gnu/wx;/usr/include/gtk-3.0" \
    "${launcher[@]}" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; echo "configure failed without a toolkit"; exit 1; }
nice cmake --build "$build/tree" --target ulmar-cli ulmar-emulator -j2 >"$build/build.log" 2>&1 ||
    { tail -n 40 "$build/build.log"; echo "build failed without a toolkit"; exit 1; }

# Nothing the two were compiled with names a toolkit's folders.
if grep -Eo -- '-I[^ ]*(wx|gtk|glib)[^ ]*' "$build/tree/compile_commands.json"; then
    echo "a toolkit's headers are on the compile line"
    exit 1
fi
if [ -e "$build/tree/app" ]; then
    echo "the window's folder was configured with ULMAR_GUI=OFF"
    exit 1
fi

cli="$build/tree/cli/ulmar-cli"
help=$("$cli" --help)
echo "$help" | grep -q 'set-link' || { echo "ulmar-cli --help: $help"; exit 1; }
"$build/tree/emulator/ulmar-emulator" --help | grep -q -- '--detector' ||
    { echo "ulmar-emulator --help failed"; exit 1; }
bash "$source_dir/tests/cli/links_no_toolkit.sh" "$cli"
echo "ulmar-cli and ulmar-emulator built and ran without a toolkit"
