// The wire's timing at a link setting: characters, silences, byte time-outs.
#include "detector/WireTiming.h"

#include <algorithm>
#include <cmath>

namespace {

// Rounds up, so a wait is never shorter than the exact time: 4010.4 µs becomes 4011 µs.
long Round(double micros)
{
    return static_cast<long>(std::ceil(micros));
}

}  // namespace

double CharacterMicros(int baudRate, int stopBits)
{
    if (baudRate <= 0)
        return 0.0;
    return (1.0 + 8.0 + stopBits) * 1e6 / baudRate;
}

long SilenceMicros(int baudRate, int stopBits)
{
    if (baudRate > 19200)
        return 1750;
    // At 9600 bit/s and 2 stop bits a character is 11 bits, 1145.83 µs, so the silence is 3.5 ×
    // 1145.83 = 4010.4, rounded up to 4011 µs.
    return Round(3.5 * CharacterMicros(baudRate, stopBits));
}

long ByteTimeoutMicros(int baudRate, int stopBits)
{
    // At 19200 bit/s with 1 stop bit, 3 × 520.83 µs rounds up to 1563 µs, so the 2 ms floor wins.
    return std::max(2000L, Round(3.0 * CharacterMicros(baudRate, stopBits)));
}

long RetryByteTimeoutMicros(int baudRate, int stopBits)
{
    return std::max(20000L, kRetryBudgetFactor * ByteTimeoutMicros(baudRate, stopBits));
}
