#include "serial/FineTimer.h"

// The kernel's timers already run at the resolution asked for.
FineTimer::FineTimer() : raised(false) {}

FineTimer::~FineTimer() {}

namespace serial_testing
{
void SetTimerPeriodCalls(TimerPeriodCall, TimerPeriodCall) {}
}
