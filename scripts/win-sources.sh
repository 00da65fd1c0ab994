#!/usr/bin/env bash
# Fetches a Debian source package (with Debian's patches applied) through a
# private apt configuration made from this machine's own apt sources, turned
# into deb-src entries. The system's apt setup is not touched.
#   scripts/win-sources.sh version PACKAGE       prints the candidate version
#   scripts/win-sources.sh fetch PACKAGE DIR     unpacks the source into DIR
# The private configuration lives in $ULMAR_WIN_CACHE/apt (see build-windows.sh).
set -euo pipefail
cache=${ULMAR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ulmar-win}
apt_dir="$cache/apt"

make_config() {
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d"
    : > "$apt_dir/sources.list"
    # One-line sources: every "deb" line becomes "deb-src".
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/sources.list"
    done
    # deb822 sources: the type of each stanza becomes deb-src.
    rm -f "$apt_dir/sources.list.d/"*.sources
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
    done
}

apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list"
          -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
          -o Dir::State::Lists="$apt_dir/lists"
          -o Dir::Cache::Archives="$apt_dir/archives"
          -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
          -o APT::Sandbox::User=root)
apt_private() { apt-get -q "${apt_opts[@]}" "$@"; }

ensure_lists() {
    if [ ! -f "$apt_dir/updated" ]; then
        make_config
        apt_private update >&2
        touch "$apt_dir/updated"
    fi
}

src_version() {
    # The version apt-get source would fetch: the highest of all the suites.
    (cd /tmp && apt_private source --print-uris "$1" 2>/dev/null) |
        sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p"
}

case "${1:-}" in
    version)
        ensure_lists
        v=$(src_version "$2")
        [ -n "$v" ] || { echo "win-sources: no source package $2" >&2; exit 1; }
        echo "$v" ;;
    fetch)
        ensure_lists
        mkdir -p "$3"
        # Several source packages may share a folder while unpacking: use a
        # fresh one and move the result.
        work=$(mktemp -d "$3.fetch.XXXXXX")
        (cd "$work" && apt_private source "$2" >&2)
        dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)
        [ -n "$dir" ] || { echo "win-sources: $2 did not unpack" >&2; exit 1; }
        rm -rf "$3"
        mv "$dir" "$3"
        rm -rf "$work" ;;
    *) echo "usage: $0 version PACKAGE | fetch PACKAGE DIR" >&2; exit 2 ;;
esac
