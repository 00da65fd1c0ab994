// What the benchmark programs print and reckon alike.
#ifndef ULMAR_TESTS_SUPPORT_BENCHFIGURES_H
#define ULMAR_TESTS_SUPPORT_BENCHFIGURES_H

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace benchtest {

// The lower median; 0 for none.
inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

// The machine's load when a run starts, printed first: the figures after
// it are read against it.
inline void PrintLoad()
{
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    std::printf("(load average at the start: %.2f on %u cores)\n", load,
                std::thread::hardware_concurrency());
    std::fflush(stdout);
}

}  // namespace benchtest

#endif
