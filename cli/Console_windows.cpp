// Console.h on Windows: console events, wide writes, keys, files and COM names.
#include "cli/Console.h"

#include "cli/ConsoleKeys.h"
#include "site/LocalTime.h"
#include "site/WholeFile.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <conio.h>
#include <io.h>
#include <windows.h>

namespace {

void (*s_onStop)() = nullptr;
volatile LONG s_stopAsked = 0;

// Runs on a thread of its own that the system starts.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // A second Ctrl+C will not wait for the exchange in flight.
        if (InterlockedExchange(&s_stopAsked, 1) != 0) {
            // A report or capture under way keeps the file from before.
            RemoveUnfinishedFiles();
            ExitProcess(130);
        }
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

bool WriteWide(HANDLE console, const std::string& utf8)
{
    if (utf8.empty())
        return true;
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, &wide[0], n);
    // Old consoles refuse very long writes.
    for (std::size_t at = 0; at < wide.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 4096));
        if (at + chunk < wide.size() && IS_HIGH_SURROGATE(wide[at + chunk - 1]))
            --chunk;
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + at, chunk, &written, nullptr) || written == 0) {
            errno = EIO;
            return false;
        }
        at += written;
    }
    return true;
}

// Blanks from the cursor to the end of its row; the cursor stays.
void EraseToEndOfLine(HANDLE console)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info))
        return;
    DWORD written = 0;
    FillConsoleOutputCharacterW(console, L' ', info.dwSize.X - info.dwCursorPosition.X,
                                info.dwCursorPosition, &written);
    FillConsoleOutputAttribute(console, info.wAttributes, info.dwSize.X - info.dwCursorPosition.X,
                               info.dwCursorPosition, &written);
}

}  // namespace

void InstallStopHandler(void (*onStop)())
{
    s_onStop = onStop;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RearmStopHandler()
{
    InterlockedExchange(&s_stopAsked, 0);
}

// A console shows bytes in its output code page (866 on a Russian Windows),
// and older ones break a UTF-8 character written in two parts: the console
// gets UTF-16 instead, and its code page stays as the user left it.
void InterruptThread(std::thread&)
{
    // A write to a pipe cannot be cut short here; the line's waits end on
    // their own, and a second Ctrl+C ends the program.
}

bool WriteText(std::FILE* stream, const std::string& text)
{
    const HANDLE h = HandleOf(stream);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) {
        if (std::ferror(stream))
            return false;
        const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
        return std::fflush(stream) == 0 && whole;
    }
    if (std::fflush(stream) != 0)  // what the C runtime holds goes first
        return false;
    static const std::string kErase = "\033[K";
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(kErase, from)) != std::string::npos;) {
        if (!WriteWide(h, text.substr(from, at - from)))
            return false;
        EraseToEndOfLine(h);
        from = at + kErase.size();
    }
    return WriteWide(h, text.substr(from));
}

// Windows tells a closed pipe only when it is written to.
bool ReaderGone(std::FILE*)
{
    return false;
}

bool SyncFile(std::FILE* file)
{
    const HANDLE h = HandleOf(file);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return true;
    if (FlushFileBuffers(h))
        return true;
    errno = EIO;
    return false;
}

long long FileLength(std::FILE* file)
{
    const HANDLE h = HandleOf(file);
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size))
        return -1;
    return size.QuadPart;
}

void CutFile(std::FILE* file, long long length)
{
    if (length >= 0)
        (void)_chsize_s(_fileno(file), length);
}

// _isatty is true for any character device, the NUL device included; only a
// console has a console mode.
bool IsTerminal(std::FILE* stream)
{
    DWORD mode = 0;
    return GetConsoleMode(HandleOf(stream), &mode) != 0;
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

InputReader::InputReader(const std::string& path)
{
    // A pipe whose server is busy or absent refuses at once; nothing here
    // waits in the open.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    opened_ = h != INVALID_HANDLE_VALUE;
    if (!opened_)
        return;
    handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(h));
    const DWORD type = GetFileType(h);
    pipe_ = type == FILE_TYPE_PIPE;
    refused_ = type != FILE_TYPE_DISK && !pipe_;  // a console or a port would hold the read
}

InputReader::~InputReader()
{
    if (opened_)
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

long InputReader::Read(char* buffer, std::size_t size, int waitMs)
{
    const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_));
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    if (pipe_) {
        // A read of a pipe waits for its writer: only what is there.
        DWORD there = 0;
        if (!PeekNamedPipe(h, nullptr, 0, nullptr, &there, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE ? 0 : kFailed;  // broken: the end
        if (there == 0) {
            Sleep(static_cast<DWORD>(std::min(waitMs, 20)));
            return kNothingYet;
        }
        want = std::min(want, there);
    }
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : kFailed;
    return static_cast<long>(got);
}

std::string ComPortDevice(const std::string& name, const std::string&)
{
    return name;
}

// Opened as the Modbus library opens it: a port that exists but is held by
// another program refuses with access denied.
bool DeviceExists(const std::string& device)
{
    const HANDLE h = CreateFileA(PortOpenPath(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
}

void MoveCursorUp(std::FILE* stream, int lines)
{
    const HANDLE h = HandleOf(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    std::fflush(stream);
    if (lines <= 0 || !GetConsoleScreenBufferInfo(h, &info))
        return;
    COORD to = info.dwCursorPosition;
    to.X = 0;
    to.Y = static_cast<SHORT>(std::max(0, to.Y - lines));
    SetConsoleCursorPosition(h, to);
}

namespace {
bool s_keys = false;
}

bool BeginKeys()
{
    DWORD mode = 0;
    s_keys = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    return s_keys;
}

int ReadKey()
{
    if (!s_keys || !_kbhit())
        return -1;
    bool dropNext = false;
    const int key = WindowsConsoleKey(_getwch(), dropNext);
    if (dropNext)
        (void)_getwch();  // the second code of a function or arrow key
    return key;
}

void EndKeys()
{
    s_keys = false;
}

int TerminalColumns(std::FILE* stream)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}
