// Starts a window program again and again and reports the time from its
// start to its first paint: the program names itself then, with a title that
// ends in "v." and the project's version. Each run is closed as a user closes it.
//   win_startup RUNS PROGRAM.exe
// Prints: first_paint_ms=<median> min=<ms> max=<ms> runs=<n>
#include "ulmar_version.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Search {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK FindPainted(HWND h, LPARAM p)
{
    Search* s = reinterpret_cast<Search*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid != s->pid || !IsWindowVisible(h))
        return TRUE;
    wchar_t title[256] = {};
    GetWindowTextW(h, title, 256);
    if (std::wstring(title).find(L"v." ULMAR_VERSION_TEXT) != std::wstring::npos) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

double Ms(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(f.QuadPart);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: win_startup RUNS PROGRAM.exe\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        std::string command = std::string("\"") + argv[2] + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        LARGE_INTEGER start, now;
        QueryPerformanceCounter(&start);
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &si, &pi)) {
            std::fprintf(stderr, "cannot start %s\n", argv[2]);
            return 1;
        }
        Search s{pi.dwProcessId, nullptr};
        for (;;) {
            EnumWindows(FindPainted, reinterpret_cast<LPARAM>(&s));
            QueryPerformanceCounter(&now);
            if (s.found != nullptr || Ms(start, now) > 30000)
                break;
            Sleep(1);
        }
        if (s.found == nullptr) {
            std::fprintf(stderr, "%s painted no window within 30 s\n", argv[2]);
            TerminateProcess(pi.hProcess, 1);
            return 1;
        }
        times.push_back(Ms(start, now));
        PostMessageW(s.found, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 1);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("first_paint_ms=%.0f min=%.0f max=%.0f runs=%d\n", sorted[sorted.size() / 2],
                sorted.front(), sorted.back(), runs);
    return 0;
}
