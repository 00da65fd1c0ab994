// How long a probe of the line scan takes on the wire: plain functions of
// the speed, the stop bits and the turnaround budget, in microseconds, on
// top of the wire's own timing (detector/WireTiming.h).
//
// On Linux write() returns while the request is still going out, so the
// wait for an answer's first byte counts from the write and holds the
// request's own time on the wire, the time the detector may take to start
// answering (the turnaround budget) and the first byte's own time.
#ifndef ULMAR_SITE_SCANTIMING_H
#define ULMAR_SITE_SCANTIMING_H

#include "detector/WireTiming.h"

// The probe: address, function 0x04, register 1, count 1, CRC.
constexpr int kProbeRequestBytes = 8;
// Its answer: address, 0x04, byte count 2, the register, CRC.
constexpr int kProbeAnswerBytes = 7;

// The turnaround budgets the scan takes; the window's field and the
// command line's option offer exactly these, and nothing is clamped.
constexpr int kDefaultTurnaroundMs = 20;
constexpr int kMinTurnaroundMs = 5;
constexpr int kMaxTurnaroundMs = 1000;
constexpr bool TurnaroundInRange(int ms)
{
    return ms >= kMinTurnaroundMs && ms <= kMaxTurnaroundMs;
}

long RequestWireMicros(int baudRate, int stopBits);
long FirstByteWaitMicros(int baudRate, int stopBits, int turnaroundMs);
// What a silent probe costs at least: the first-byte wait, then the silence
// before the next request.
long ProbeFloorMicros(int baudRate, int stopBits, int turnaroundMs);
// What a scanner that waits a fixed second for every silent probe spends on
// one, whatever the setting.
long FixedWaitProbeMicros(int baudRate, int stopBits);

#endif
