#include "detector/LineGuard.h"

#include <sys/file.h>
#include <termios.h>

// The library opens the port shared; the lock is the one the port search
// takes, and it goes with the descriptor when the context is closed.
bool TakeLine(modbus_t* ctx)
{
    return flock(modbus_get_socket(ctx), LOCK_EX | LOCK_NB) == 0;
}

// The library's close puts the old line settings back at once, under any
// bytes still in the output queue.
void DrainLine(modbus_t* ctx, int /*baudRate*/, int /*frameBytes*/)
{
    tcdrain(modbus_get_socket(ctx));
}
