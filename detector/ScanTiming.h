// How long a probe of the line scan takes on the wire: plain functions of
// the speed, the stop bits and the turnaround budget, in microseconds.
//
// A character is a start bit, 8 data bits (no parity) and the stop bits.
// Frames are separated by 3.5 characters of silence, fixed at 1.75 ms above
// 19200 bit/s. On Linux write() returns while the request is still going
// out, so the wait for an answer's first byte counts from the write and holds
// the request's own time on the wire, the time the detector may take to
// start answering (the turnaround budget) and the first byte's own time.
#ifndef ULMAR_DETECTOR_SCANTIMING_H
#define ULMAR_DETECTOR_SCANTIMING_H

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
// A probe that got bytes but no valid answer is tried again with this many
// times the budget.
constexpr int kRetryBudgetFactor = 4;

double CharacterMicros(int baudRate, int stopBits);
long SilenceMicros(int baudRate, int stopBits);
long RequestWireMicros(int baudRate, int stopBits);
long FirstByteWaitMicros(int baudRate, int stopBits, int turnaroundMs);
// Longest gap allowed between two bytes of one answer: a few characters, but
// never under 2 ms, since USB converters hand bytes over in 1 ms steps.
long ByteTimeoutMicros(int baudRate, int stopBits);
// The byte time-out of a second try: four times the first, but at least
// 20 ms, for converters that hand bytes over in chunks (a USB latency timer
// left at 16 ms) and for a busy machine.
long RetryByteTimeoutMicros(int baudRate, int stopBits);
// What a silent probe costs at least: the first-byte wait, then the silence
// before the next request.
long ProbeFloorMicros(int baudRate, int stopBits, int turnaroundMs);
// What a scanner that waits a fixed second for every silent probe spends on
// one, whatever the setting.
long FixedWaitProbeMicros(int baudRate, int stopBits);

#endif
