// The line scan: finds the detectors on a line whose addresses, speeds and
// stop bits are not known, by reading each candidate's state register.
//
// A scan never writes. Every probe is the state read (function 0x04, input
// register 1, one register); no other frame goes out.
//
// The plan (PlanScan): first a quick pass over the window's current address
// and address 1 (the factory address), where they lie in the range, at every
// chosen setting; then the full sweep, setting by setting, over the range in
// ascending order, leaving out what the quick pass already probed. Settings
// come in this order: the current link settings, 19200/2 (the factory
// setting), 19200/1, 38400/2, 38400/1, 9600/2, 9600/1, 4800/2, 4800/1,
// 2400/2, 2400/1, 1200/2, 1200/1, each pair once and only if its speed and
// its stop bits were chosen. On a network line whose far end fixes the
// setting, the current setting alone.
//
// A probe's outcome (ProbeStatus):
//   Ok        the library accepted an answer (right slave, CRC) of function
//             0x04 with one register: a detector, and its state;
//   Exception an exception answer (0x84): a device is there and refused;
//   Garbled   bytes came but no valid answer: a late answer, two detectors
//             on one address, noise;
//   Silent    nothing came within the first-byte wait.
// A garbled probe is tried again once with kRetryBudgetFactor times the
// budget, together with the address probed just before it in the same
// setting (a late answer belongs to the previous probe). After the last
// address of a setting the scan listens once more for that longer wait, so
// that a late answer to the last probe is not lost.
//
// Threads: RunScan and LineProbe block on the line; call them off the GUI
// thread. Callbacks run on the calling thread.
#ifndef ULMAR_DETECTOR_LINESCAN_H
#define ULMAR_DETECTOR_LINESCAN_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class LineHold;

// The settings a detector can have, in the order the scan tries them after
// the current one.
const std::vector<LinkSetting>& ScanSettingOrder();

// What a scan of a line whose far end fixes the setting (serial/Line.h,
// LineFixesSetting) says: it tries the addresses at the current setting
// only, whatever speeds and stop bits were chosen.
extern const char* const kFixedSettingScanNote;

// What the user asked for.
struct ScanOptions {
    std::string device;                 // device path, as the library wants it
    int firstAddress = 1;               // 1..247, firstAddress <= lastAddress
    int lastAddress = 247;
    std::vector<int> baudRates{1200, 2400, 4800, 9600, 19200, 38400};
    std::vector<int> stopBits{2, 1};
    LinkSetting current{19200, 2};      // the window's link settings now
    int currentAddress = 1;
    int turnaroundMs = 20;              // kMinTurnaroundMs..kMaxTurnaroundMs (ScanTiming.h)
    bool stopAtFirst = false;           // stop at the first Ok answer
    ExchangeObserver observer;          // every exchange, for the journal
};

// One setting visit: one library context, its addresses in probe order.
struct ScanVisit {
    LinkSetting setting;
    std::vector<int> addresses;
    bool quickPass;
};

// The quick pass's visits first (only settings with an address to probe),
// then the full sweep's (only settings with an address left).
std::vector<ScanVisit> PlanScan(const ScanOptions& options);

size_t PlannedProbes(const std::vector<ScanVisit>& plan);
// The timing model's floor of a plan: every probe's first-byte wait and the
// silence after it.
long long PlanFloorMicros(const std::vector<ScanVisit>& plan, int turnaroundMs);
// What a scanner waiting a fixed second per silent probe would take.
long long FixedWaitMicros(const std::vector<ScanVisit>& plan);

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

struct ScanFinding {
    int address;
    LinkSetting setting;        // where it answered first
    ProbeStatus status;         // Ok, Exception or Garbled
    uint16_t state;             // Ok
    uint8_t exceptionCode;      // Exception
    bool bothStopBits;          // answered the same way at the other stop bits too
};

struct ScanProgress {
    size_t done;                // probes done (retries not counted)
    size_t planned;
    LinkSetting setting;        // of the probe about to go out
    int address;
    size_t found;               // findings so far, of every status
    long long microsLeft;       // by the timing model
};

struct ScanCallbacks {
    std::function<void(const ScanProgress&)> progress;  // before each probe
    // A new finding (index == its place in the outcome's list) or a change
    // of one listed before (it turned out to answer at both stop bits).
    std::function<void(size_t index, const ScanFinding&)> finding;
};

struct ScanOutcome {
    unsigned short error = 0;   // ERR_NONE, ERR_CONNECT (line busy or gone), ERR_CREATE (also
                                // a turnaround out of range, before anything is sent)
    bool cancelled = false;
    bool stoppedAtFirst = false;
    size_t probes = 0;          // frames sent, retries included
    std::vector<ScanFinding> findings;
};

// Holds the line (options.device) from before the first frame to the end;
// a line held by another program gives ERR_CONNECT before anything is sent.
// cancel (may be null) is looked at between probes.
ScanOutcome RunScan(const ScanOptions& options, const ScanCallbacks& callbacks,
                    const std::atomic<bool>* cancel);

#endif
