#!/usr/bin/env bash
# The Windows resource script compiles and gives the executable an icon group
# named MAINICON holding a 96 x 96 and a 64 x 64 image of 32 bits a pixel.
#   windows_resource_test.sh APP-SOURCE-DIR
set -euo pipefail
app=$1
windres=x86_64-w64-mingw32-windres
command -v "$windres" >/dev/null || { echo "FAIL: $windres is missing"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$app" && "$windres" -i ulmar.rc -O res -o "$work/ulmar.res")
"$windres" -i "$work/ulmar.res" -J res -O rc > "$work/decoded.rc"
grep -q 'Name: "MAINICON"' "$work/decoded.rc" || { echo "FAIL: no MAINICON group"; exit 1; }
info=$(file "$app/icons/ulmar.ico")
case "$info" in
    *"2 icons"*"96x96, 32 bits/pixel"*"64x64, 32 bits/pixel"*) ;;
    *) echo "FAIL: $info"; exit 1 ;;
esac
echo "1 passed, 0 failed"
