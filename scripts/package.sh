#!/usr/bin/env bash
# Builds the Debian package ulmar_<version>_amd64.deb from a release tree
# without sanitizers, with Debian's own compiler and linker flags (every
# hardening option on), and prints the package's path.
#   scripts/package.sh [BUILD-DIR]     BUILD-DIR defaults to build-package
# Install it with: sudo apt install ./build-package/ulmar_<version>_amd64.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-package}")

"$root/scripts/setup-deps.sh" package
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULMAR_TESTS=OFF -DULMAR_SANITIZE=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=("$build"/*.deb)
[ -f "${deb[0]}" ] || { echo "package: cpack made no package" >&2; exit 1; }
echo "${deb[0]}"
