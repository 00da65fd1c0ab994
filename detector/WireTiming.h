// How long bytes take on the wire at a link setting, in microseconds: a
// character, the silence between frames and the gaps allowed inside one
// answer. Every exchange of a DetectorLink is timed from these.
//
// A character is a start bit, 8 data bits (no parity) and the stop bits.
// Frames are separated by 3.5 characters of silence, fixed at 1.75 ms above
// 19200 bit/s.
#ifndef ULMAR_DETECTOR_WIRETIMING_H
#define ULMAR_DETECTOR_WIRETIMING_H

// A second try after bytes that made no valid answer waits this many times
// as long: for its first byte (the scan's turnaround budget) and between
// bytes.
constexpr int kRetryBudgetFactor = 4;

double CharacterMicros(int baudRate, int stopBits);
long SilenceMicros(int baudRate, int stopBits);
// Longest gap allowed between two bytes of one answer: a few characters, but
// never under 2 ms, since USB converters hand bytes over in 1 ms steps.
long ByteTimeoutMicros(int baudRate, int stopBits);
// The byte time-out of a second try: four times the first, but at least
// 20 ms, for converters that hand bytes over in chunks (a USB latency timer
// left at 16 ms) and for a busy machine.
long RetryByteTimeoutMicros(int baudRate, int stopBits);

#endif
