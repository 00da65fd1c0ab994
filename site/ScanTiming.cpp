// The scan's probe budgets on the wire: the first-byte wait and a probe's floor.
#include "site/ScanTiming.h"

#include <cmath>

namespace {

long Round(double micros)
{
    return static_cast<long>(std::ceil(micros));
}

}  // namespace

long RequestWireMicros(int baudRate, int stopBits)
{
    return Round(kProbeRequestBytes * CharacterMicros(baudRate, stopBits));
}

long FirstByteWaitMicros(int baudRate, int stopBits, int turnaroundMs)
{
    return Round((kProbeRequestBytes + 1) * CharacterMicros(baudRate, stopBits)) +
           turnaroundMs * 1000L;
}

long ProbeFloorMicros(int baudRate, int stopBits, int turnaroundMs)
{
    return FirstByteWaitMicros(baudRate, stopBits, turnaroundMs) +
           SilenceMicros(baudRate, stopBits);
}

long FixedWaitProbeMicros(int, int)
{
    return 1000000L;
}
