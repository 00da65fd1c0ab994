// One state read of the line scan and its outcome.
#include "site/ScanProbe.h"

#include "serial/SerialGate.h"
#include "site/ScanTiming.h"

#include <algorithm>

LineProbe::LineProbe() : setting{0, 0}, turnaroundMs(kDefaultTurnaroundMs) {}

LineProbe::~LineProbe()
{
    Close();
}

bool LineProbe::Open(LineHold& line, const char* device, LinkSetting linkSetting, int budgetMs)
{
    Close();
    if (!TurnaroundInRange(budgetMs) || !line.Held() || !link.Open(line, device, linkSetting))
        return false;
    setting = linkSetting;
    turnaroundMs = budgetMs;
    return true;
}

void LineProbe::Close()
{
    link.Close();
}

ProbeResult LineProbe::Probe(int address, int budgetFactor)
{
    ProbeResult out;
    if (!link.IsOpen() || address < kLowestAddress || address > kHighestAddress) {
        out.status = ProbeStatus::LineError;
        return out;
    }
    // Silence is told by our own wait, so a silent probe costs no library
    // time-out. Only an answer that has begun waits for the byte time-out,
    // so the second try can be lenient with a converter that hands bytes
    // over late.
    const int factor = std::max(1, budgetFactor);
    ExchangeTiming timing;
    timing.firstByteMicros =
        FirstByteWaitMicros(setting.baudRate, setting.stopBits, turnaroundMs * factor);
    timing.byteTimeoutMicros = factor > 1 ? RetryByteTimeoutMicros(setting.baudRate, setting.stopBits)
                                          : ByteTimeoutMicros(setting.baudRate, setting.stopBits);
    timing.silenceAfter = true;
    timing.lateAsGarbled = true;
    link.SetTiming(timing);

    const Exchange e = link.ReadState(address);
    switch (e.reply) {
    case Reply::Ok:
        out.status = ProbeStatus::Ok;
        out.state = e.value;
        break;
    case Reply::Exception:
        out.status = ProbeStatus::Exception;
        out.exceptionCode = e.exceptionCode;
        break;
    case Reply::Garbled: out.status = ProbeStatus::Garbled; break;
    case Reply::Silent: out.status = ProbeStatus::Silent; break;
    case Reply::LineError: out.status = ProbeStatus::LineError; break;
    }
    return out;
}

// An answer still coming in would spill into the next probe: once bytes
// show up, the line is read empty until it has been quiet for a while.
bool LineProbe::Listen(long micros)
{
    return link.IsOpen() && link.Listen(micros);
}

bool LineProbe::TakeStrayInput()
{
    return Listen(0);
}
