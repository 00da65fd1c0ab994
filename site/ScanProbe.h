// One probe of the line scan: the state read (function 0x04, input register
// 1, one register) of one address at one setting, on a line already held,
// and what came of it.
//
// A probe's outcome (ProbeStatus):
//   Ok        the library accepted an answer (right slave, CRC) of function
//             0x04 with one register: a detector, and its state;
//   Exception an exception answer (0x84): a device is there and refused;
//   Garbled   bytes came but no valid answer: a late answer, two detectors
//             on one address, noise;
//   Silent    nothing came within the first-byte wait.
//
// Threads: LineProbe blocks on the line; call it off the GUI thread.
#ifndef ULMAR_SITE_SCANPROBE_H
#define ULMAR_SITE_SCANPROBE_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"

#include <cstdint>
#include <utility>

class LineHold;

// The addresses a probe takes.
constexpr int kLowestAddress = 1;
constexpr int kHighestAddress = 247;

enum class ProbeStatus { Silent, Ok, Exception, Garbled, LineError };

struct ProbeResult {
    ProbeStatus status = ProbeStatus::Silent;
    uint16_t state = 0;          // Ok: the state register
    uint8_t exceptionCode = 0;   // Exception: the code the device gave
};

// Probes one address after another at one setting on a line already held
// (LineHold::Take succeeded): one library context for its whole life. For
// the scan and for a program that waits for one detector to appear.
//
//     LineHold hold;
//     if (!hold.Take(device)) ...                  // busy: ERR_CONNECT
//     LineProbe probe;
//     if (!probe.Open(hold, device, {19200, 2}, 20)) ...
//     ProbeResult r = probe.Probe(1);              // again and again
//
// Each Probe takes at most the first-byte wait (plus the answer's own time
// and the silence after it, and for a garbled one the read-away of what is
// still coming, bounded however the line goes on); it cannot be cut short.
class LineProbe {
public:
    LineProbe();
    ~LineProbe();  // closes
    LineProbe(const LineProbe&) = delete;
    LineProbe& operator=(const LineProbe&) = delete;

    // False when the line is not held, the budget is out of the scan's range
    // (ScanTiming.h), the context cannot be made or the port does not
    // connect. An open probe is closed first.
    bool Open(LineHold& line, const char* device, LinkSetting setting, int turnaroundMs);
    void Close();
    bool IsOpen() const { return link.IsOpen(); }
    LinkSetting Setting() const { return setting; }
    void SetObserver(ExchangeObserver observer) { link.SetObserver(std::move(observer)); }

    // One state read of address (1..247), waiting budgetFactor times the
    // turnaround budget for the first byte (and, above 1, the second try's
    // longer byte time-out between bytes); bytes arriving within the silence
    // after a quiet wait make it Garbled (a late answer).
    ProbeResult Probe(int address, int budgetFactor = 1);

    // Listens up to micros: true when bytes are there or arrive (a late
    // answer to the last probe); they are thrown away until the line has
    // been quiet for a few characters, or for at most the longest answer's
    // time and that quiet (DetectorLink::Listen).
    bool Listen(long micros);
    // True when bytes are waiting now, without waiting; they are thrown away.
    bool TakeStrayInput();

private:
    DetectorLink link;
    LinkSetting setting;
    int turnaroundMs;
};

#endif
