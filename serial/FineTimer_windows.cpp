#include "serial/FineTimer.h"

#include <windows.h>
#include <mmsystem.h>

namespace
{
unsigned SystemBegin(unsigned ms)
{
    return ::timeBeginPeriod(ms);
}

unsigned SystemEnd(unsigned ms)
{
    return ::timeEndPeriod(ms);
}

serial_testing::TimerPeriodCall g_begin = SystemBegin;
serial_testing::TimerPeriodCall g_end = SystemEnd;
}

// Every granted begin is matched by one end with the same period, as the
// system asks; a refused one is not ended.
FineTimer::FineTimer() : raised(g_begin(1) == TIMERR_NOERROR) {}

FineTimer::~FineTimer()
{
    if (raised)
        g_end(1);
}

namespace serial_testing
{
void SetTimerPeriodCalls(TimerPeriodCall begin, TimerPeriodCall end)
{
    g_begin = begin != nullptr ? begin : SystemBegin;
    g_end = end != nullptr ? end : SystemEnd;
}
}
