// While a request or a line scan holds the port, the system's timers tick
// every millisecond. Windows ticks every 15.6 ms unless asked, which would
// round every byte time-out, response wait and drain of the exchange up to
// the next tick. Linux timers are fine already: there the hold does nothing.
// One file per system: FineTimer_windows.cpp, FineTimer_posix.cpp.
#ifndef ULMAR_SERIAL_FINETIMER_H
#define ULMAR_SERIAL_FINETIMER_H

class FineTimer
{
public:
    FineTimer();   // raises the timer resolution to 1 ms
    ~FineTimer();  // and puts it back, if it was raised
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;

private:
    bool raised;
};

namespace serial_testing
{
// Tests only: stand-ins for the system's two calls (on Windows
// timeBeginPeriod and timeEndPeriod: period in ms, 0 when granted); null
// puts the system's back. Systems that need no call never make one.
using TimerPeriodCall = unsigned (*)(unsigned periodMs);
void SetTimerPeriodCalls(TimerPeriodCall begin, TimerPeriodCall end);
}

#endif
