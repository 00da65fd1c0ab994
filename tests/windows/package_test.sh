#!/usr/bin/env bash
# The Windows zip as scripts/build-windows.sh packs it: the programs, the
# Russian text, the icon group and version of ulmar.exe, and imports that
# hold for the oldest Windows built for.
#   package_test.sh WINDOWS-BUILD-DIR VERSION [BITS]
# BITS: 64 (the default, build-windows) or 32 (build-windows32).
set -euo pipefail
build=$1 version=$2 bits=${3:-64}
case "$bits" in
    64) host=x86_64-w64-mingw32 pe='PE32+ executable (%s) x86-64' ;;
    32) host=i686-w64-mingw32 pe='PE32 executable (%s) Intel 80386' ;;
    *) echo "usage: $0 WINDOWS-BUILD-DIR VERSION [64|32]" >&2; exit 2 ;;
esac
zip="$build/ulmar-$version-win$bits.zip"
passed=0 failed=0
check() {  # WHAT, then a command that must succeed
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check "the zip exists" test -s "$zip"
unzip -q -o "$zip" -d "$work" 2>/dev/null || true
dir="$work/ulmar-$version-win$bits"
check "ulmar.exe is in the zip" test -s "$dir/ulmar.exe"
check "ulmar.exe is a $bits-bit Windows program" bash -c "file '$dir/ulmar.exe' | grep -qF '$(printf "$pe" GUI)'"
check "ulmar.exe is stripped" bash -c "! $host-objdump -h '$dir/ulmar.exe' | grep -q debug"
check "ulmar-cli.exe is in the zip" test -s "$dir/ulmar-cli.exe"
check "ulmar-cli.exe is a $bits-bit console program" bash -c "file '$dir/ulmar-cli.exe' | grep -qF '$(printf "$pe" console)'"
check "ulmar-cli.exe is stripped" bash -c "! $host-objdump -h '$dir/ulmar-cli.exe' | grep -q debug"
check "the Russian text is in the zip" grep -q "ВЫБОР COM-ПОРТА" "$dir/readme-ru.txt"
check "the text has Windows line ends" grep -q $'\r$' "$dir/readme-ru.txt"
check "the text names version $version" bash -c "head -n1 '$dir/readme-ru.txt' | grep -qF 'Ulmar $version '"
check "the text names the build's bits" grep -q "для Windows ($bits бита)" "$dir/readme-ru.txt"
check "the text names Windows XP as the oldest" grep -q "Windows XP" "$dir/readme-ru.txt"
check "no placeholder is left in the text" bash -c "! grep -q '[%@]' '$dir/readme-ru.txt'"
$host-windres -i "$dir/ulmar.exe" -O rc > "$work/res.rc" 2>/dev/null || true
check "ulmar.exe has the MAINICON group" grep -q '"MAINICON" 14' "$work/res.rc"
IFS=. read -r major minor patch <<< "$version"
check "ulmar.exe has version $version" grep -q "FILEVERSION $major, *$minor, *$patch, *0" "$work/res.rc"
check "ulmar.exe asks for the themed controls" grep -q 'Microsoft.Windows.Common-Controls' "$work/res.rc"
# The sizes the guides give, within a tenth: the user guide's for both
# programs, the command line's for ulmar-cli.exe.
docs=$(cd "$(dirname "$0")/../../docs" && pwd)
told() {  # FILE PATTERN: the sizes in MB the pattern's \1 (64-bit) and \2 (32-bit) give
    tr '\n' ' ' < "$docs/$1" | sed -n "s/.*$2.*/\\1 \\2/p"
}
near() {  # FILE MB: the file is MB (in millions of bytes) to within a tenth
    awk -v size="$(stat -c %s "$1")" -v mb="$2" 'BEGIN { d = size - mb * 1e6; exit !(mb > 0 && (d < 0 ? -d : d) <= mb * 1e5) }'
}
column=$([ "$bits" = 64 ] && echo 1 || echo 2)
guide_app=$(told user-guide.md '`ulmar.exe` (about \([0-9.]*\) MB, \([0-9.]*\) MB in the 32-bit build' | cut -d' ' -f$column)
guide_cli=$(told user-guide.md '`ulmar-cli.exe` *\([0-9.]*\) and \([0-9.]*\) MB)' | cut -d' ' -f$column)
cli_page=$(told command-line.md '`ulmar-cli.exe` (about \([0-9.]*\) MB, \([0-9.]*\) MB in the 32-bit build' | cut -d' ' -f$column)
check "ulmar.exe is the size the user guide gives (${guide_app:-none} MB)" near "$dir/ulmar.exe" "${guide_app:-0}"
check "ulmar-cli.exe is the size the user guide gives (${guide_cli:-none} MB)" near "$dir/ulmar-cli.exe" "${guide_cli:-0}"
check "ulmar-cli.exe is the size the command line's page gives (${cli_page:-none} MB)" near "$dir/ulmar-cli.exe" "${cli_page:-0}"
check "the imports hold" grep -q '^OK: ' "$build/imports.txt"
check "no compiler runtime DLL" bash -c "! grep -q 'not a system DLL' '$build/imports.txt'"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
