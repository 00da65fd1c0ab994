#include "cli/Console.h"

#include <cstdlib>

#include <io.h>
#include <windows.h>

namespace {

void (*s_onStop)() = nullptr;
UINT s_savedOutputCp = 0;

// Runs on a thread of its own that the system starts.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        s_onStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns: give the main thread the
        // time to finish the detector in hand (the system allows about 5 s;
        // the process ends sooner when main returns).
        s_onStop();
        Sleep(4000);
        return TRUE;
    default:
        return FALSE;
    }
}

HANDLE HandleOf(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

void RestoreOutputCp()
{
    if (s_savedOutputCp != 0)
        SetConsoleOutputCP(s_savedOutputCp);
}

}  // namespace

void InstallStopHandler(void (*onStop)())
{
    s_onStop = onStop;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// The console shows bytes in its output code page (866 on a Russian
// Windows): switched to UTF-8 while the program runs, then put back for the
// console's next program.
void PrepareConsoleOutput()
{
    if (!IsTerminal(stdout) && !IsTerminal(stderr))
        return;
    const UINT current = GetConsoleOutputCP();
    if (current == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8))
        return;
    s_savedOutputCp = current;
    std::atexit(RestoreOutputCp);
}

// _isatty is true for any character device, the NUL device included; only a
// console has a console mode.
bool IsTerminal(std::FILE* stream)
{
    DWORD mode = 0;
    return GetConsoleMode(HandleOf(stream), &mode) != 0;
}

std::tm LocalTime(std::time_t when, long& utcOffsetSeconds)
{
    std::tm local{};
    localtime_s(&local, &when);
    // The local fields read as UTC, less the moment itself.
    std::tm copy = local;
    utcOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - when);
    return local;
}

bool IsDevicePath(const std::string& port)
{
    return port.size() > 4 && port.compare(0, 4, "\\\\.\\") == 0;
}

const char* DevicePathExample()
{
    return "\\\\.\\COM3";
}

// Windows keeps a converter's COM number.
const char* StablePortHint()
{
    return "";
}

// Opened as the Modbus library opens it: a port that exists but is held by
// another program refuses with access denied.
bool DeviceExists(const std::string& device)
{
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
}
