#!/usr/bin/env bash
# A second opinion for scripts/xp-sp3-exports.txt: which of the given Windows
# API functions MinGW-w64's headers declare for Windows XP SP3
# (_WIN32_WINNT 0x0501, NTDDI_VERSION NTDDI_WINXPSP3, _WIN32_IE 0x0603). The
# headers hide a function declared for a later Windows only, following the
# minimum version Microsoft documents, so one not declared here is newer than
# XP or missing from the headers: look it up before it goes on the list.
#   scripts/xp-header-check.sh FUNCTION...       (or the names on standard input)
# Prints "declared NAME" or "not-declared NAME" for each. C runtime
# (msvcrt.dll) names are not versioned this way; leave them out.
set -euo pipefail
if [ $# -eq 0 ]; then mapfile -t names; else names=("$@"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
    cat <<'EOF'
#define _WIN32_WINNT 0x0501
#define WINVER 0x0501
#define NTDDI_VERSION 0x05010300
#define _WIN32_IE 0x0603
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <uxtheme.h>
#include <winspool.h>
#include <mmsystem.h>
#include <ole2.h>
#include <oleauto.h>
#include <oleacc.h>
#include <olectl.h>
#include <imm.h>
#include <rpc.h>
#include <winver.h>
#include <wincon.h>
#include <wincred.h>
#include <tlhelp32.h>
EOF
    i=0
    for n in "${names[@]}"; do
        [ -n "$n" ] || continue
        echo "void *probe_$i = (void *)&$n;"
        i=$((i + 1))
    done
} > "$work/probe.c"
LC_ALL=C i686-w64-mingw32-gcc -fsyntax-only -fmax-errors=0 -w "$work/probe.c" 2> "$work/errors" || true
undeclared=$(sed -n "s/.*error: '\\([A-Za-z0-9_]*\\)' undeclared.*/\\1/p" "$work/errors" | sort -u)
for n in "${names[@]}"; do
    [ -n "$n" ] || continue
    if echo "$undeclared" | grep -qx "$n"; then echo "not-declared $n"; else echo "declared $n"; fi
done
