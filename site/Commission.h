// Commissioning of new detectors: each one connected at the factory settings
// (address 1, 19200 bit/s, 2 stop bits) is given the next free address at the
// chosen settings, one after another. The command line and the window both
// drive it; neither writes anything else.
//
//     CommissionOptions o;  o.device = ...; o.firstAddress = 2;
//     Commissioning c(o);
//     if (c.Begin() != CommissionBegin::Ok) ...        // gateway, busy port
//     CommissionEnd end = c.Run(stop, onStep, keep);    // blocks until done
//
// Begin and Run block on the line: call them off the GUI thread, from one
// thread. The only frame written is the link write to the one detector that
// answered at the factory address twice alike; before it, the address to be
// given is checked silent at the new settings, and after it the write is
// proven by the echo and by a read at the new settings that only the written
// detector could answer.
#ifndef ULMAR_SITE_COMMISSION_H
#define ULMAR_SITE_COMMISSION_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"
#include "serial/SerialGate.h"
#include "site/LocalTime.h"
#include "site/ScanProbe.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// Where every new detector waits.
constexpr LinkSetting kFactorySetting{19200, 2};
constexpr int kFactoryAddress = 1;

struct CommissionOptions {
    std::string device;           // what the library opens, or a network line
    int firstAddress = 2;         // 1..247
    LinkSetting target = kFactorySetting;  // what each detector is given
    int count = 0;                // detectors to do; 0: until stopped
    ExchangeObserver observer;    // every exchange, for the journal (may be empty)
};

// What happens, step by step, in the order it happens.
enum class CommissionStep {
    Waiting,       // nothing new is being handled: connect the next one
    Found,         // a detector answers at the factory address (state)
    Garbled,       // the answers there are garbled: several at once, or noise;
                   // nothing is written (said once until the line is quiet)
    Exception,     // something there refuses the read (exceptionCode)
    Taken,         // address already answers at the target settings: skipped
    Written,       // address given and read back there (state, byEcho, done)
    NotConfirmed,  // the write was refused or not proven: offered again
    NoReadBack,    // the echo came, but no answer at the new settings (address)
};

struct CommissionEvent {
    CommissionStep step = CommissionStep::Waiting;
    int address = 0;
    uint16_t state = 0;
    bool byEcho = false;        // Written: the echo came back (else the read alone)
    uint8_t exceptionCode = 0;  // Exception
    int done = 0;               // detectors given an address so far
};

// One detector done, as the log keeps it.
struct CommissionedDetector {
    std::chrono::system_clock::time_point at;
    int address = 0;
    LinkSetting setting;
    uint16_t state = 0;  // as read back under the new settings
    bool byEcho = false;
};

enum class CommissionBegin {
    Ok,            // the line is held: Run may start
    SettingFixed,  // the line's far end fixes its setting: only the factory
                   // one can be given through it (and read back)
    PortFailure,   // busy or not there
};

enum class CommissionEnd {
    Done,           // as many as asked for
    Stopped,        // stop() said so (never between a write and its proof)
    PortFailure,    // the port failed or went away
    NoFreeAddress,  // every address up to 247 answers or was given
    NotKept,        // keep() failed: the detector has its address, not its record
};

class Commissioning {
public:
    explicit Commissioning(CommissionOptions options);
    ~Commissioning();  // lets go of the line
    Commissioning(const Commissioning&) = delete;
    Commissioning& operator=(const Commissioning&) = delete;

    // The setting's check and the line taken; nothing is sent.
    CommissionBegin Begin();

    using StepHandler = std::function<void(const CommissionEvent&)>;
    // Called with each detector done, before its Written step; false stops
    // the run (NotKept).
    using Keeper = std::function<bool(const CommissionedDetector&)>;
    // Until count is reached, stop() is true or the line fails; stop() is
    // asked between polls, a few times a second, and between the addresses
    // looked at for a free one, never once the write has gone out. The line
    // is let go at the end.
    CommissionEnd Run(const std::function<bool()>& stop, const StepHandler& onStep,
                      const Keeper& keep);

    int Done() const { return done; }
    int NextAddress() const { return next; }

private:
    CommissionEnd Poll();
    CommissionEnd Commission();
    CommissionEnd FindFreeAddress();
    void Report(const ProbeResult& r);
    bool OpenProbe(LineProbe& probe, LinkSetting setting);
    void Pause(int ms);
    void Say(CommissionStep step, int address = 0);

    static constexpr CommissionEnd kKeepGoing = static_cast<CommissionEnd>(-1);

    CommissionOptions o;
    int next;
    LineHold line;
    LineProbe factory;
    int done = 0;
    ProbeStatus reported = ProbeStatus::Silent;
    int quietPolls = 0;
    const std::function<bool()>* stop = nullptr;
    const StepHandler* onStep = nullptr;
    const Keeper* keep = nullptr;
};

// The commissioning log (CSV): the header, written only into a new or empty
// file, and one line a detector. The same file from the window and from
// `ulmar-cli commission --log`.
const char* LogHeader();

struct LogEntry {
    std::string time;  // ISO 8601
    std::string port;
    int address;
    int speed;
    int stopBits;
    uint16_t state;    // as read back under the new values
    const char* status;  // how the write was known to have taken: kLogByEcho, kLogByRead
};

// The status column: the echo came back, or only the read at the new
// settings showed the write had taken.
extern const char* const kLogByEcho;
extern const char* const kLogByRead;

// One line, line feed included; the type is the window's text without its blanks.
std::string LogLine(const LogEntry& entry);
std::string LogLine(const std::string& port, const CommissionedDetector& detector);

// Local time with its offset from UTC: "2026-12-16T08:30:01+01:00"; when is
// the moment's WallSeconds (site/LocalTime.h).
std::string Iso8601(long long when);
template <typename T, typename = NarrowTimeT<T>>
std::string Iso8601(T when) = delete;

#endif
