#!/usr/bin/env bash
# Lists what Windows programs import and checks it against Windows XP SP3:
# every DLL is one of Windows' own (no compiler runtime DLL is needed), and
# every function is on scripts/xp-sp3-exports.txt, the functions known to be
# exported by the system DLLs of Windows XP SP3 (and, marked x64 there, by
# those of the 64-bit Windows XP only, for 64-bit programs; where the names
# come from is written at the top of that file).
#   scripts/check-windows-imports.sh PROGRAM.exe...
# 32- and 64-bit programs alike. Prints the imports and a verdict; exit
# status 1 when a check fails. A function that is not on the list fails the
# check until someone has looked it up and added it (or avoided it); for the
# usual suspects the Windows version that brought them is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list="$here/xp-sp3-exports.txt"
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM.exe..." >&2; exit 2; }
objdump=x86_64-w64-mingw32-objdump  # reads PE32 and PE32+ alike

# DLLs of every Windows NT since XP.
system_dlls=" advapi32.dll comctl32.dll comdlg32.dll gdi32.dll gdiplus.dll imm32.dll kernel32.dll
  msimg32.dll msvcrt.dll ole32.dll oleacc.dll oleaut32.dll rpcrt4.dll shell32.dll shlwapi.dll
  user32.dll uxtheme.dll version.dll winmm.dll winspool.drv ws2_32.dll "
system_dlls=" $(echo $system_dlls) "

# Functions that the runtimes and the toolkit may import which came after
# XP, with the version that brought them (as _WIN32_WINNT): only to say why
# an import is not on the list.
newer='
0x0502 GetProcessIdOfThread GetThreadId SetThreadStackGuarantee Wow64DisableWow64FsRedirection
0x0502 Wow64RevertWow64FsRedirection
0x0600 GetTickCount64 InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared
0x0600 ReleaseSRWLockExclusive ReleaseSRWLockShared InitializeConditionVariable
0x0600 SleepConditionVariableCS SleepConditionVariableSRW WakeConditionVariable
0x0600 WakeAllConditionVariable InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
0x0600 CreateSymbolicLinkW GetFinalPathNameByHandleW CompareStringEx LCMapStringEx
0x0600 GetLocaleInfoEx LocaleNameToLCID LCIDToLocaleName GetUserDefaultLocaleName
0x0600 CreateEventExW CreateMutexExW CreateSemaphoreExW GetFileInformationByHandleEx
0x0600 SetFileInformationByHandle CancelIoEx QueryFullProcessImageNameW GetErrorMode
0x0600 FlsAlloc FlsFree FlsGetValue FlsSetValue GetCurrentProcessorNumber
0x0600 TaskDialogIndirect TaskDialog SHGetKnownFolderPath RegGetValueW RegGetValueA
0x0601 TryAcquireSRWLockExclusive TryAcquireSRWLockShared SetProcessDEPPolicy
0x0602 GetSystemTimePreciseAsFileTime CreateFile2 WaitOnAddress WakeByAddressSingle
0x0602 WakeByAddressAll GetCurrentThreadStackLimits
0x0A00 SetThreadDescription GetThreadDescription GetDpiForWindow
'

# The list as "dll function" lines, for 32-bit programs without the lines
# marked x64 (exported by the 64-bit Windows XP only).
known_for() {
    sed 's/#.*//' "$list" | awk -v bits="$1" 'NF >= 2 && (NF == 2 || ($3 == "x64" && bits == 64)) { print $1, $2 }' | sort -u
}

status=0
for exe in "$@"; do
    echo "== $(basename "$exe")"
    case "$("$objdump" -f "$exe" | sed -n 's/.*file format //p')" in
        pei-x86-64) bits=64 ;;
        pei-i386) bits=32 ;;
        *) echo "not a 32- or 64-bit x86 Windows program: $exe"; status=1; continue ;;
    esac
    known=$(known_for $bits)
    # "dll function" for every import by name, "dll #ordinal" by number.
    imports=$("$objdump" -p "$exe" | awk '
        /^The Import Tables/ { on = 1; next }
        /^The / { on = 0 }
        on && /DLL Name:/ { dll = tolower($3); next }
        on && dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll, $3; next }
        on && dll != "" && NF == 2 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print dll, "#" $2 }' | sort -u)
    dlls=$(echo "$imports" | cut -d' ' -f1 | sort -u)
    echo "$bits-bit; DLLs: $(echo $dlls)"
    for d in $dlls; do
        case "$system_dlls" in
            *" $d "*) ;;
            *) echo "not a system DLL: $d"; status=1 ;;
        esac
    done
    echo "functions imported: $(echo "$imports" | wc -l)"
    missing=$(comm -23 <(echo "$imports") <(echo "$known"))
    while read -r d f; do
        [ -n "$d" ] || continue
        since=$(echo "$newer" | awk -v f="$f" '{ for (i = 2; i <= NF; i++) if ($i == f) print $1 }' | head -n 1)
        echo "not exported by Windows XP SP3 (not on $(basename "$list")): $d $f${since:+ (Windows NT $since)}"
        status=1
    done <<< "$missing"
done
if [ $status -eq 0 ]; then
    echo "OK: every import is of a system DLL and exported by Windows XP SP3"
else
    echo "FAIL: an import is not of a system DLL or not known to be exported by Windows XP SP3"
fi
exit $status
