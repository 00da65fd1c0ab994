// Starts window programs and reports, from outside: the time until a title
// shows the window has painted, the CPU the program used until then and while
// idle, and its memory.
//   bench_startup RUNS IDLE_SECONDS PROGRAM...
// The programs take turns, one run each per round, so that a machine busy
// with other work weighs on all of them alike. One warm-up round comes first
// and counts for nothing: the first client of a fresh X server (or of a cold
// font cache) pays for what later ones find ready. Each run reads the
// resident size once the window has settled. Prints one line per program:
//   first_paint_ms=<median> paint_cpu_ms=<median> idle_cpu_percent=<x>
//   rss_kib=<median> peak_rss_kib=<median>
#include "ulmar_version.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool TitleHasPainted(Display* display, Window w)
{
    static const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool painted = false;
    if (XGetWindowProperty(display, w, netName, 0, 256, False, utf8, &type, &format, &count,
                           &after, &data) == Success && data) {
        painted = std::strstr(reinterpret_cast<char*>(data), "v." ULMAR_VERSION_TEXT) != nullptr;
        XFree(data);
    }
    return painted;
}

bool AnyWindowHasPainted(Display* display)
{
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (XQueryTree(display, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            found = TitleHasPainted(display, children[i]);
        if (children)
            XFree(children);
    }
    return found;
}

double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += line[i];
        }
    }
    // utime and stime are fields 14 and 15 of the whole line.
    const double ticks = std::atof(fields.at(11).c_str()) + std::atof(fields.at(12).c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status in KiB: "VmRSS:" (resident now), "VmHWM:" (peak).
long StatusKib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n);
    return -1;
}

// The resident size once it has stopped moving: read every 100 ms until three
// readings in a row stay within 1 %, or three seconds have gone.
long SettledRssKib(pid_t pid)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long last = StatusKib(pid, "VmRSS:");
    int steady = 0;
    for (int i = 0; i < 30 && steady < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = StatusKib(pid, "VmRSS:");
        steady = std::labs(now - last) * 100 <= last ? steady + 1 : 0;
        last = now;
    }
    return last;
}

template <class T>
T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

pid_t Launch(char** argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

struct Figures {
    std::vector<double> firstPaint, paintCpu;
    std::vector<long> rss, peak;
    double idleCpuPercent = 0;
};

// One run of one program; false if it never painted.
bool RunOnce(Display* display, char* program, bool counted, int idleSeconds, Figures& f)
{
    char* argv[] = {program, nullptr};
    const auto start = Clock::now();
    const pid_t pid = Launch(argv);
    bool painted = false;
    while (!painted && Clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        painted = AnyWindowHasPainted(display);
    }
    if (painted) {
        const double paintMs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double paintCpuMs = 1000.0 * CpuSeconds(pid);
        const long settled = SettledRssKib(pid);
        if (counted) {
            f.firstPaint.push_back(paintMs);
            f.paintCpu.push_back(paintCpuMs);
            f.rss.push_back(settled);
            f.peak.push_back(StatusKib(pid, "VmHWM:"));
        }
        if (idleSeconds > 0) {
            const double before = CpuSeconds(pid);
            std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
            f.idleCpuPercent = 100.0 * (CpuSeconds(pid) - before) / idleSeconds;
        }
    } else {
        std::fprintf(stderr, "%s never painted\n", program);
    }
    Stop(pid);
    // The window must be gone before the next run looks for a painted one.
    for (int i = 0; i < 500 && AnyWindowHasPainted(display); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return painted;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS IDLE_SECONDS PROGRAM...\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const int idleSeconds = std::max(1, std::atoi(argv[2]));
    const int programs = argc - 3;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }

    std::vector<Figures> figures(programs);
    for (int round = -1; round < runs; ++round) {  // round -1 is the warm-up
        for (int p = 0; p < programs; ++p) {
            const int idle = round == runs - 1 ? idleSeconds : 0;
            if (!RunOnce(display, argv[3 + p], round >= 0, idle, figures[p]))
                return 1;
        }
    }
    for (const Figures& f : figures)
        std::printf("first_paint_ms=%.1f paint_cpu_ms=%.0f idle_cpu_percent=%.2f rss_kib=%ld "
                    "peak_rss_kib=%ld\n",
                    Median(f.firstPaint), Median(f.paintCpu), f.idleCpuPercent, Median(f.rss),
                    Median(f.peak));
    XCloseDisplay(display);
    return 0;
}
