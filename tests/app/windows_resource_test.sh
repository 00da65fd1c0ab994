#!/usr/bin/env bash
# The Windows resource script compiles and gives the executable an icon group
# named MAINICON holding a 96 x 96 and a 64 x 64 image of 32 bits a pixel,
# and the project's version.
#   windows_resource_test.sh APP-SOURCE-DIR GENERATED-DIR VERSION
set -euo pipefail
app=$1 generated=$2 version=$3
windres=x86_64-w64-mingw32-windres
command -v "$windres" >/dev/null || { echo "FAIL: $windres is missing"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$app" && "$windres" -I "$generated" -i ulmar.rc -O res -o "$work/ulmar.res")
"$windres" -i "$work/ulmar.res" -J res -O rc > "$work/decoded.rc"
grep -q 'Name: "MAINICON"' "$work/decoded.rc" || { echo "FAIL: no MAINICON group"; exit 1; }
IFS=. read -r major minor patch <<< "$version"
grep -q "FILEVERSION $major, *$minor, *$patch, *0" "$work/decoded.rc" &&
    grep -q "PRODUCTVERSION $major, *$minor, *$patch, *0" "$work/decoded.rc" &&
    grep -qF "VALUE \"FileVersion\", \"$version\"" "$work/decoded.rc" ||
    { echo "FAIL: not version $version:"; grep -i version "$work/decoded.rc"; exit 1; }
info=$(file "$app/icons/ulmar.ico")
case "$info" in
    *"2 icons"*"96x96, 32 bits/pixel"*"64x64, 32 bits/pixel"*) ;;
    *) echo "FAIL: $info"; exit 1 ;;
esac
echo "2 passed, 0 failed"
