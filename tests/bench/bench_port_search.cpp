// Time of one port search (ListPorts) over a device directory where 760 of
// the 768 candidate names are absent and 8 are links to pseudo-terminals.
#include "serial/SerialGate.h"

#include "support/PtyDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // The run count comes from the first argument and is held at 1 or more, so "0" or a non-number
    // gives one timed run; with no argument it is 200.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    serialtest::PtyDir dir;
    for (const char* name : {"ttyS0", "ttyS1", "ttyS4", "ttyS31", "ttyUSB0", "ttyUSB1", "ttyACM0", "ttyACM9"})
        dir.Link(name, dir.NewPty());
    serial_testing::SetDeviceDirectory(dir.Path());

    std::vector<double> ms;
    PortList list;
    // One more pass than runs is made because the first pass is dropped below and only runs
    // timings are kept.
    for (int i = 0; i < runs + 1; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            // The gate sits in its own block inside the timed span, so its construction and
            // destruction are measured with the listing.
            SerialGate gate;
            gate.ListPorts(list);
        }
        const auto end = std::chrono::steady_clock::now();
        if (i > 0)  // the first run warms the caches
            ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // The count is checked after every pass, so a single short listing ends the benchmark with
        // status 1.
        if (list.count != 8)
        {
            std::fprintf(stderr, "expected 8 ports, listed %d\n", list.count);
            return 1;
        }
    }
    // Only the last pass's list is checked for openable entries.
    for (int k = 0; k < 8; ++k)
        if (list.entries[k].openable != 1)
        {
            std::fprintf(stderr, "COM%d did not open\n", list.entries[k].number);
            return 1;
        }
    std::sort(ms.begin(), ms.end());
    // With 200 runs the median is ms[100], the 95th is ms[190] and the worst is ms[199].
    std::printf("port search, 768 names (8 ptys): median %.2f ms, 95th %.2f ms, worst %.2f ms over %d runs "
                "(goal: under 20 ms)\n",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), runs);
    return 0;
}
