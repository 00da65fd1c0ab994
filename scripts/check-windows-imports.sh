#!/usr/bin/env bash
# Lists what Windows programs import and checks it: every DLL is one that
# each Windows has (no compiler runtime DLL is needed), and no function is
# newer than the oldest Windows the build is for.
#   scripts/check-windows-imports.sh [--winnt 0xNNNN] PROGRAM.exe...
# --winnt: the oldest version, as _WIN32_WINNT (default 0x0600, Windows
# Vista). Prints the imports and a verdict; exit status 1 when a check fails.
set -euo pipefail
winnt=0x0600
if [ "${1:-}" = --winnt ]; then winnt=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [--winnt 0xNNNN] PROGRAM.exe..." >&2; exit 2; }
objdump=x86_64-w64-mingw32-objdump

# DLLs of every Windows NT since XP.
system_dlls=" advapi32.dll comctl32.dll comdlg32.dll gdi32.dll gdiplus.dll imm32.dll kernel32.dll
  msimg32.dll msvcrt.dll ole32.dll oleacc.dll oleaut32.dll rpcrt4.dll shell32.dll shlwapi.dll
  user32.dll uxtheme.dll version.dll winmm.dll winspool.drv ws2_32.dll "

# Functions that the runtimes and the toolkit may import which came after
# XP, with the version that brought them (as _WIN32_WINNT).
newer='
0x0600 GetTickCount64 InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared
0x0600 ReleaseSRWLockExclusive ReleaseSRWLockShared InitializeConditionVariable
0x0600 SleepConditionVariableCS SleepConditionVariableSRW WakeConditionVariable
0x0600 WakeAllConditionVariable InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
0x0600 CreateSymbolicLinkW GetFinalPathNameByHandleW CompareStringEx LCMapStringEx
0x0600 GetLocaleInfoEx LocaleNameToLCID LCIDToLocaleName GetUserDefaultLocaleName
0x0600 CreateEventExW CreateMutexExW CreateSemaphoreExW GetFileInformationByHandleEx
0x0600 SetFileInformationByHandle CancelIoEx QueryFullProcessImageNameW GetErrorMode
0x0600 FlsAlloc FlsFree FlsGetValue FlsSetValue GetThreadId GetCurrentProcessorNumber
0x0600 TaskDialogIndirect TaskDialog SHGetKnownFolderPath RegGetValueW RegGetValueA
0x0601 TryAcquireSRWLockExclusive TryAcquireSRWLockShared SetProcessDEPPolicy
0x0602 GetSystemTimePreciseAsFileTime CreateFile2 WaitOnAddress WakeByAddressSingle
0x0602 WakeByAddressAll GetCurrentThreadStackLimits
0x0A00 SetThreadDescription GetThreadDescription GetDpiForWindow
'

status=0
oldest=0x0501
for exe in "$@"; do
    echo "== $(basename "$exe")"
    dump=$("$objdump" -p "$exe")
    dlls=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
    # The import tables only: from the first DLL name to the next section.
    funcs=$(echo "$dump" | awk '/^The Import Tables/ { on = 1; next } /^The / { on = 0 }
        on && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' | sort -u)
    echo "DLLs: $(echo $dlls)"
    for d in $dlls; do
        case " $(echo $system_dlls) " in
            *" $d "*) ;;
            *) echo "not a system DLL: $d"; status=1 ;;
        esac
    done
    while read -r version names; do
        [ -n "$version" ] || continue
        for f in $names; do
            if echo "$funcs" | grep -qx "$f"; then
                echo "imports $f (Windows NT $version)"
                [ $((version)) -gt $((oldest)) ] && oldest=$version
            fi
        done
    done <<< "$newer"
    echo "functions imported: $(echo "$funcs" | wc -l)"
done
if [ $((oldest)) -gt $((winnt)) ]; then
    echo "FAIL: the programs need _WIN32_WINNT $oldest, newer than $winnt"
    status=1
else
    echo "OK: nothing the programs import is newer than _WIN32_WINNT $winnt"
fi
exit $status
