/*
 * Turns a line's speed and stop bits into waits in microseconds, each rounded up and built on one
 * character's time: a start bit, eight data bits and the stop bits. For example, at 9600 baud with
 * 1 stop bit a character takes 10 × 1e6 / 9600 ≈ 1041.67 µs, and the silence is 3.5 times that,
 * rounded up to 3646 µs.
 */
#include "detector/ScanTiming.h"

#include <algorithm>
#include <cmath>

namespace {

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
    // Above 19200 baud the silence is a fixed 1750 µs instead of 3.5 characters.
    if (baudRate > 19200)
        return 1750;
    return Round(3.5 * CharacterMicros(baudRate, stopBits));
}

long RequestWireMicros(int baudRate, int stopBits)
{
    return Round(kProbeRequestBytes * CharacterMicros(baudRate, stopBits));
}

long FirstByteWaitMicros(int baudRate, int stopBits, int turnaroundMs)
{
    return Round((kProbeRequestBytes + 1) * CharacterMicros(baudRate, stopBits)) +
           turnaroundMs * 1000L;
}

long ByteTimeoutMicros(int baudRate, int stopBits)
{
    // Never shorter than 2 ms, however fast the line.
    return std::max(2000L, Round(3.0 * CharacterMicros(baudRate, stopBits)));
}

long RetryByteTimeoutMicros(int baudRate, int stopBits)
{
    return std::max(20000L, kRetryBudgetFactor * ByteTimeoutMicros(baudRate, stopBits));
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
