// Commissioning: the wait at the factory address, the free address, the link
// write and its proof; and the log's lines.
#include "site/Commission.h"

#include "detector/CommandTexts.h"
#include "detector/StateDecoding.h"
#include "detector/WireTiming.h"
#include "site/LocalTime.h"
#include "site/SiteList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 250;  // a few polls a second
// Commissioning is not in a hurry: a generous wait for the first byte keeps
// a slow detector from looking garbled.
constexpr int kTurnaroundMs = 50;

// Before an address is given, nothing may answer there even slowly: the
// check that it is free waits half a second, still far less than the time
// it takes to connect the next detector.
constexpr int kFreeCheckFactor = 500 / kTurnaroundMs;

// One quiet poll among garbled ones is a late answer on a busy machine, not
// the second detector gone.
constexpr int kQuietPollsToForget = 4;

// A probe that a late answer cannot fool: what is still on the line is read
// away first, and a garbled answer is asked for again with a longer wait.
// Two detectors answering together stay garbled.
ProbeResult SureProbe(LineProbe& probe, int address, int budgetFactor = 1)
{
    probe.TakeStrayInput();
    ProbeResult r = probe.Probe(address, budgetFactor);
    if (r.status == ProbeStatus::Garbled) {
        probe.TakeStrayInput();
        r = probe.Probe(address, std::max(budgetFactor, kRetryBudgetFactor));
    }
    return r;
}

}  // namespace

Commissioning::Commissioning(CommissionOptions options)
    : o(std::move(options)), next(o.firstAddress)
{
}

Commissioning::~Commissioning()
{
    factory.Close();
    line.Release();
}

CommissionBegin Commissioning::Begin()
{
    // Through a gateway the new detector is reached at the gateway's own
    // setting: another one could be written but never read back.
    if (PlaceOnWire(o.device.c_str(), kFactorySetting, kFactoryAddress, o.firstAddress,
                    o.target) == NewPlace::Unseen)
        return CommissionBegin::SettingFixed;
    return line.Take(o.device.c_str()) ? CommissionBegin::Ok : CommissionBegin::PortFailure;
}

CommissionEnd Commissioning::Run(const std::function<bool()>& stopAsked,
                                 const StepHandler& stepHandler, const Keeper& keeper)
{
    stop = &stopAsked;
    onStep = &stepHandler;
    keep = &keeper;
    Say(CommissionStep::Waiting);
    CommissionEnd end = CommissionEnd::Done;
    while (o.count == 0 || done < o.count) {
        if (stopAsked && stopAsked()) {
            end = CommissionEnd::Stopped;
            break;
        }
        const CommissionEnd step = Poll();
        if (step != kKeepGoing) {
            end = step;
            break;
        }
    }
    factory.Close();
    line.Release();
    stop = nullptr;
    onStep = nullptr;
    keep = nullptr;
    return end;
}

void Commissioning::Say(CommissionStep step, int address)
{
    CommissionEvent e;
    e.step = step;
    e.address = address;
    e.done = done;
    if (onStep && *onStep)
        (*onStep)(e);
}

// Sleeps in short steps so that a stop is seen at once.
void Commissioning::Pause(int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!(stop && *stop && (*stop)()) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One poll at the factory setting, and the detector in hand if one answered.
CommissionEnd Commissioning::Poll()
{
    if (!factory.IsOpen() && !OpenProbe(factory, kFactorySetting))
        return CommissionEnd::PortFailure;
    const ProbeResult first = SureProbe(factory, kFactoryAddress);
    if (first.status == ProbeStatus::LineError)
        return CommissionEnd::PortFailure;
    if (first.status != ProbeStatus::Ok) {
        Report(first);
        Pause(kPollMs);
        return kKeepGoing;
    }
    // Asked twice: a second new detector being connected right now, or
    // noise, shows as a different answer.
    const ProbeResult again = SureProbe(factory, kFactoryAddress);
    if (again.status == ProbeStatus::LineError)
        return CommissionEnd::PortFailure;
    if (again.status != ProbeStatus::Ok || again.state != first.state) {
        Report(again.status == ProbeStatus::Ok ? ProbeResult{ProbeStatus::Garbled, 0, 0} : again);
        Pause(kPollMs);
        return kKeepGoing;
    }
    reported = ProbeStatus::Silent;
    quietPolls = 0;
    CommissionEvent found;
    found.step = CommissionStep::Found;
    found.address = kFactoryAddress;
    found.state = first.state;
    found.done = done;
    if (*onStep)
        (*onStep)(found);
    factory.Close();  // the requests below open the port themselves
    return Commission();
}

// Says once what keeps it from writing, until the line has been quiet for a
// few polls.
void Commissioning::Report(const ProbeResult& r)
{
    if (r.status == ProbeStatus::Silent) {
        if (++quietPolls >= kQuietPollsToForget)
            reported = ProbeStatus::Silent;
        return;
    }
    quietPolls = 0;
    if (r.status == reported)
        return;
    reported = r.status;
    CommissionEvent e;
    e.address = kFactoryAddress;
    e.done = done;
    if (r.status == ProbeStatus::Garbled) {
        e.step = CommissionStep::Garbled;
    } else if (r.status == ProbeStatus::Exception) {
        e.step = CommissionStep::Exception;
        e.exceptionCode = r.exceptionCode;
    } else {
        return;
    }
    if (*onStep)
        (*onStep)(e);
}

// The next address that nothing answers at under the target settings. A
// stop here ends the run before anything is written: the detector stays at
// the factory settings.
CommissionEnd Commissioning::FindFreeAddress()
{
    LineProbe probe;
    if (!OpenProbe(probe, o.target))
        return CommissionEnd::PortFailure;
    for (; next <= kHighestAddress; ++next) {
        if (o.target == kFactorySetting && next == kFactoryAddress)
            continue;  // where new detectors wait
        if (*stop && (*stop)())
            return CommissionEnd::Stopped;
        const ProbeResult r = SureProbe(probe, next, kFreeCheckFactor);
        if (r.status == ProbeStatus::Silent)
            return kKeepGoing;
        if (r.status == ProbeStatus::LineError)
            return CommissionEnd::PortFailure;
        Say(CommissionStep::Taken, next);
    }
    return kKeepGoing;
}

CommissionEnd Commissioning::Commission()
{
    const CommissionEnd free = FindFreeAddress();
    if (free != kKeepGoing)
        return free;
    if (next > kHighestAddress)
        return CommissionEnd::NoFreeAddress;
    const int address = next;
    LinkWriteOptions options;
    options.writeTiming.firstByteMicros = 1000000;
    options.observer = o.observer;
    // FindFreeAddress has just heard nothing there, with a longer wait.
    options.lookFirst = false;
    const LinkWriteResult r = WriteLink(line, o.device.c_str(), kFactorySetting, kFactoryAddress,
                                        address, o.target, options);
    switch (r.status) {
    case LinkWriteStatus::LineError:
        return CommissionEnd::PortFailure;
    case LinkWriteStatus::Withheld:  // refused in Begin, before the run
    case LinkWriteStatus::Refused:
    case LinkWriteStatus::NotConfirmed:
        // Nothing answers at the new settings: the detector still waits at
        // the factory ones, and the address is offered again.
        Say(CommissionStep::NotConfirmed, address);
        Say(CommissionStep::Waiting);
        return kKeepGoing;
    case LinkWriteStatus::Confirmed:
    case LinkWriteStatus::ConfirmedByRead:
        break;
    }
    ++next;  // given either way: the detector took it
    if (!r.readBack) {
        Say(CommissionStep::NoReadBack, address);
        Say(CommissionStep::Waiting);
        return kKeepGoing;
    }
    ++done;
    CommissionedDetector d;
    d.at = std::chrono::system_clock::now();
    d.address = address;
    d.setting = o.target;
    d.state = r.state;
    d.byEcho = r.status == LinkWriteStatus::Confirmed;
    if (*keep && !(*keep)(d))
        return CommissionEnd::NotKept;
    CommissionEvent e;
    e.step = CommissionStep::Written;
    e.address = address;
    e.state = d.state;
    e.byEcho = d.byEcho;
    e.done = done;
    if (*onStep)
        (*onStep)(e);
    return kKeepGoing;
}

bool Commissioning::OpenProbe(LineProbe& probe, LinkSetting setting)
{
    if (!probe.Open(line, o.device.c_str(), setting, kTurnaroundMs))
        return false;
    probe.SetObserver(o.observer);
    return true;
}

const char* const kLogByEcho = "echo";
const char* const kLogByRead = "read_only";

const char* LogHeader()
{
    return "time,port,address,speed,stop_bits,type,state,status\n";
}

std::string LogLine(const LogEntry& e)
{
    const DecodedState decoded = DecodeState(e.state);
    return CsvQuoted(e.time) + "," + CsvQuoted(e.port) + "," + std::to_string(e.address) + "," +
           std::to_string(e.speed) + "," + std::to_string(e.stopBits) + "," +
           CsvQuoted(WithoutBlanksAround(decoded.typeText)) + "," + std::to_string(e.state) +
           "," + CsvQuoted(e.status != nullptr ? e.status : "") + "\n";
}

std::string LogLine(const std::string& port, const CommissionedDetector& d)
{
    return LogLine({Iso8601(WallSeconds(d.at)), port, d.address,
                    d.setting.baudRate, d.setting.stopBits, d.state,
                    d.byEcho ? kLogByEcho : kLogByRead});
}

std::string Iso8601(long long when)
{
    long offset = 0;
    const std::tm local = LocalTimeAndOffset(when, offset);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // strftime's %z has no colon ("+0100"); the extended form wants one.
    const long minutes = std::labs(offset) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(text) + zone;
}
