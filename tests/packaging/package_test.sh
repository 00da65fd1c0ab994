#!/usr/bin/env bash
# Builds the Debian package in its own release tree, unpacks it into a scratch
# folder (nothing is installed) and checks what a user would get.
#   package_test.sh SOURCE-DIR BUILD-DIR VERSION
set -euo pipefail
src=$1 build=$2 version=$3
fail=0
check() {  # check DESCRIPTION COMMAND...
    if "${@:2}" >/dev/null 2>&1; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}

"$src/scripts/setup-deps.sh" test
deb=$("$src/scripts/package.sh" "$build")
echo "package: $deb"
[ "$(basename "$deb")" = "ulmar_${version}_amd64.deb" ] || { echo "FAILED: file name $deb"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
dpkg-deb -f "$deb" > "$scratch/control"
cat "$scratch/control"
field() { sed -n "s/^$1: //p" "$scratch/control"; }

# The control fields.
check "Package is ulmar" [ "$(field Package)" = ulmar ]
check "Version is the project's" [ "$(field Version)" = "$version" ]
check "Architecture amd64" [ "$(field Architecture)" = amd64 ]
check "Maintainer on the project's domain" grep -qx 'Maintainer: Ulmar project <dev@ulmar.example.org>' "$scratch/control"
depends=$(field Depends)
for dep in fonts-liberation libmodbus5 'libwxgtk3\.2-1 ' 'libgtk-3-0' 'libc6 (>='; do
    check "depends on $dep" grep -q -- "$dep" <<<"$depends"
done
check "no sanitizer runtime among the dependencies" bash -c "! grep -q -e libasan -e libubsan <<<'$depends'"

# The files.
r=$scratch/root
for f in usr/bin/ulmar usr/bin/ulmar-cli usr/share/applications/ulmar.desktop \
         usr/share/icons/hicolor/64x64/apps/ulmar.png usr/share/icons/hicolor/96x96/apps/ulmar.png \
         usr/share/icons/hicolor/scalable/apps/ulmar.svg \
         usr/share/doc/ulmar/copyright usr/share/doc/ulmar/changelog.gz; do
    check "has /$f" [ -f "$r/$f" ]
done
check "the program is executable" [ -x "$r/usr/bin/ulmar" ]
check "the command line program is executable" [ -x "$r/usr/bin/ulmar-cli" ]
for bin in "$r"/usr/bin/*; do
    check "$(basename "$bin") is stripped" bash -c "file -b '$bin' | grep -q ', stripped'"
    check "$(basename "$bin") carries no sanitizer" bash -c "! readelf -d '$bin' | grep -q -e libasan -e libubsan"
done
for page in "$src"/packaging/*.[1-9].in; do
    name=$(basename "$page" .in)
    gz=$r/usr/share/man/man${name##*.}/$name.gz
    check "manual page $name is installed compressed" gzip -t "$gz"
    check "manual page $name is the one in packaging/, with this version" \
        cmp <(zcat "$gz") <(sed "s/@PROJECT_VERSION@/$version/g" "$page")
    check "manual page $name names this version" bash -c "zcat '$gz' | head -n1 | grep -qF '\"ulmar $version\"'"
done
check "every program has a manual page" bash -c \
    "for b in '$r'/usr/bin/*; do [ -f '$r'/usr/share/man/man1/\$(basename \$b).1.gz ] || exit 1; done"
check "copyright is machine-readable" grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$r/usr/share/doc/ulmar/copyright"
check "copyright says free of charge" grep -q 'free of charge' "$r/usr/share/doc/ulmar/copyright"
check "copyright says as is" grep -q 'provided as is' "$r/usr/share/doc/ulmar/copyright"
check "changelog's latest entry is this version" bash -c \
    "zcat '$r/usr/share/doc/ulmar/changelog.gz' | head -n1 | grep -q '^ulmar ($version) '"
check "the desktop entry starts the installed program" grep -qx 'Exec=ulmar' "$r/usr/share/applications/ulmar.desktop"

echo "== desktop-file-validate"
if desktop-file-validate "$r/usr/share/applications/ulmar.desktop"; then echo "ok: desktop entry valid"; else echo "FAILED: desktop entry"; fail=1; fi

echo "== lintian"
# Warnings count too: the package is meant to be clean.
lintian --allow-root --tag-display-limit 0 "$deb" | tee "$scratch/lintian" || true
if grep -q '^[EW]: ' "$scratch/lintian"; then echo "FAILED: lintian"; fail=1; else echo "ok: lintian clean"; fi

[ $fail -eq 0 ] && echo "package test passed"
exit $fail
