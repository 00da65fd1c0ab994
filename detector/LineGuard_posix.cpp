#include "detector/LineGuard.h"

#include <sys/file.h>
#include <termios.h>
#include <time.h>

// The library opens the port shared; the lock is the one the port search
// takes, and it goes with the descriptor when the context is closed.
bool TakeLine(modbus_t* ctx)
{
    return flock(modbus_get_socket(ctx), LOCK_EX | LOCK_NB) == 0;
}

// The library's close puts the old line settings back at once, under any
// bytes still in the output queue. The drain empties the driver's queue, but
// USB converters (and pseudo-terminals) report it empty while the frame is
// still on its way, so wait out the frame's time on the wire as well.
void DrainLine(modbus_t* ctx, int baudRate, int frameBytes)
{
    tcdrain(modbus_get_socket(ctx));
    const int ms = FrameMilliseconds(baudRate, frameBytes);
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
}
