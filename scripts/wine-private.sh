#!/bin/bash
# wine-private.sh - run a Windows program under Wine where no real serial port
# is visible, with chosen COM ports mapped to pseudo-terminals.
#
# Usage:
#   scripts/wine-private.sh [OPTION]... -- PROGRAM.exe [ARGS...]
#   scripts/wine-private.sh [OPTION]... -- --shell COMMAND [ARGS...]
# Options:
#   --com N=TARGET   COM<N> is TARGET (a /dev/pts/N path or a link outside /dev)
#   --prefix DIR     use and keep the Wine prefix DIR (made from the template
#                    when missing); without it every run gets a fresh prefix
#                    that is removed afterwards
#   --timeout S      end everything after S seconds (default 300)
#   --arch A         win64 (the default): a 64-bit prefix, as Wine sets it up;
#                    win32: a 32-bit prefix (WINEARCH=win32, Wine's wine32)
#                    that says it is Windows XP, for the 32-bit build
#
# Wine maps every /dev/ttyS* (and ttyUSB*, ttyACM*) to a COM port by itself at
# each start; on many PCs one of them is the console. So the run happens inside
# scripts/private-dev.sh, where the only serial devices are the --com targets,
# each as /dev/wine-comN (a name Wine does not map by itself), registered in
# HKLM\Software\Wine\Ports. Wine reads that key only as it starts: the key
# is made to hold this run's ports alone, the COM links a run before left in
# the prefix are removed, and Wine is started afresh, so that a kept prefix
# maps its ports as a fresh one does. The prefix
# starts as a copy of a template made once (and kept in
# ${ULMAR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ulmar-win}) in which
# Arial and Arial Narrow stand for Liberation Sans and Liberation Sans Narrow.
# A template is made by and for one set of installed Wine packages (a 64-bit
# prefix made before wine32 was installed no longer starts once it is), so
# its name holds the prefix's architecture, Wine's version and a digest of
# the installed Wine packages and their versions.
# The wineserver is ended inside the namespace when the program ends.
# --shell runs COMMAND in that environment instead (several wine calls, a
# screenshot). Exit status: the program's; 124 on the time limit; 125 when
# the environment cannot be set up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "wine-private.sh: $*" >&2; exit 125; }

links=(); regs=(); prefix=; limit=300; arch=win64
while [ $# -gt 0 ]; do
    case "$1" in
        --com) [ $# -ge 2 ] || die "--com needs N=TARGET"
               n=${2%%=*}; t=${2#*=}
               [[ "$n" =~ ^[1-9][0-9]{0,2}$ ]] && [ "$n" -le 255 ] && [ -n "$t" ] && [ "$t" != "$2" ] ||
                   die "bad --com '$2' (N is 1 to 255)"
               for r in ${regs[@]+"${regs[@]}"}; do
                   [ "${r%%=*}" != "COM$n" ] || die "COM$n is given twice"
               done
               links+=(--link "wine-com$n=$t"); regs+=("COM$n=/dev/wine-com$n"); shift 2 ;;
        --prefix) [ $# -ge 2 ] || die "--prefix needs a folder"; prefix=$2; shift 2 ;;
        --timeout) [[ "${2:-}" =~ ^[0-9]+$ ]] || die "--timeout needs seconds"; limit=$2; shift 2 ;;
        --arch) case "${2:-}" in win32|win64) arch=$2 ;; *) die "--arch is win32 or win64" ;; esac; shift 2 ;;
        --) shift; break ;;
        *) die "unknown option '$1' (the program must follow --)" ;;
    esac
done
[ $# -gt 0 ] || die "no program given"

# The Wine loader of the architecture, started directly: Debian's "wine"
# command picks the 32-bit one whenever wine32 is installed, even where the
# kernel cannot run it. Every "wine" (and "wine-stable", which wineboot and
# the other helper commands call) of this run is this loader.
case "$arch" in
    win64) loader=/usr/lib/wine/wine64
           [ -x "$loader" ] || die "the 64-bit Wine is not installed (scripts/setup-deps.sh wine)" ;;
    win32) loader=/usr/lib/wine/wine
           "$here/runs-32bit.sh" || die "no 32-bit Wine on this kernel"
           [ -x "$loader" ] || die "the 32-bit Wine (wine32:i386) is not installed (scripts/setup-deps.sh wine)" ;;
esac
bin=$(mktemp -d /tmp/ulmar-wine-bin.XXXXXX)
for name in wine wine-stable; do
    printf '#!/bin/sh\nexec %s "$@"\n' "$loader" > "$bin/$name"
    chmod +x "$bin/$name"
done
export PATH="$bin:$PATH" WINELOADER=$loader
trap 'rm -rf "$bin"' EXIT

cache=${ULMAR_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ulmar-win}
wine_version=$(wine --version 2>/dev/null | sed 's/[^A-Za-z0-9.]\{1,\}/-/g; s/-$//')
wine_packages=$(dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture} ${Version}\n' \
    'wine*' 'libwine*' 'fonts-wine*' 2>/dev/null | sed -n 's/^installed //p' | sort | md5sum | cut -c1-12)
template="$cache/wine-prefix-$arch-$wine_version-$wine_packages"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=$arch
# The 32-bit prefix says it is Windows XP (what "winecfg -v winxp" sets).
windows_version=
[ "$arch" = win32 ] && windows_version=winxp
# Command lines and console output in UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8

# The commands for inside the namespace. Each starts from the arguments
# "number of registry entries, the entries, the command".
inner='
set -u
limit=$1; shift
key="HKLM\\Software\\Wine\\Ports"
wine reg delete "$key" /f >/dev/null 2>&1
wine reg add "$key" /f >/dev/null 2>&1
for r in "${@:2:$1}"; do
    wine reg add "$key" /v "${r%%=*}" /t REG_SZ /d "${r#*=}" /f >/dev/null 2>&1
done
shift $(($1 + 1))
wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
if [ "$1" = --shell ]; then shift; timeout -k 5 "$limit" "$@"; else timeout -k 5 "$limit" wine "$@"; fi
rc=$?
wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
exit $rc'

make_template() {
    mkdir -p "$cache"
    exec {lock}>"$template.lock"
    flock "$lock"
    if [ ! -f "$template/.complete" ]; then
        rm -rf "$template.part"
        mkdir -p "$template.part"
        WINEPREFIX="$template.part" "$here/private-dev.sh" -- /bin/bash -c '
            set -e
            timeout -k 5 300 wineboot -i >/dev/null 2>&1
            for f in "Arial=Liberation Sans" "Arial Narrow=Liberation Sans Narrow"; do
                wine reg add "HKCU\\Software\\Wine\\Fonts\\Replacements" /v "${f%%=*}" /t REG_SZ /d "${f#*=}" /f
                wine reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes" /v "${f%%=*}" /t REG_SZ /d "${f#*=}" /f
            done >/dev/null 2>&1
            if [ -n "$1" ]; then
                wine reg add "HKCU\\Software\\Wine" /v Version /t REG_SZ /d "$1" /f >/dev/null 2>&1
            fi
            wineserver -k 2>/dev/null; wineserver -w 2>/dev/null || true' make-template "$windows_version" ||
            die "cannot prepare the Wine prefix template"
        touch "$template.part/.complete"
        mv "$template.part" "$template"
    fi
    exec {lock}>&-
}

# A prefix from the template: files hard-linked (Wine replaces rather than
# rewrites them), the registry copied, since this run changes it.
copy_template() {
    mkdir -p "$1"
    cp -al "$template/." "$1/"
    for f in "$template"/*.reg; do cp --remove-destination "$f" "$1/"; done
    rm -f "$1/.complete"
}

make_template
keep=1
if [ -z "$prefix" ]; then
    prefix=$(mktemp -d /tmp/ulmar-wine.XXXXXX)
    keep=0
    copy_template "$prefix"
elif [ ! -f "$prefix/system.reg" ]; then
    copy_template "$prefix"
fi
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX=$prefix
cleanup() { rm -rf "$bin"; [ $keep -eq 1 ] || rm -rf "$prefix"; }
trap cleanup EXIT

rc=0
timeout -k 10 $((limit + 20)) "$here/private-dev.sh" ${links[@]+"${links[@]}"} -- \
    /bin/bash -c "$inner" wine-private "$limit" "${#regs[@]}" ${regs[@]+"${regs[@]}"} "$@" || rc=$?
exit $rc
