#include "detector/LineGuard.h"

#include <windows.h>

// The library's open is exclusive: a port held by another program has
// already failed to connect.
bool TakeLine(modbus_t* /*ctx*/)
{
    return true;
}

// The library keeps its port handle to itself, so there is nothing to flush;
// wait as long as the frame takes on the wire (11 bit times a byte at most).
void DrainLine(modbus_t* /*ctx*/, int baudRate, int frameBytes)
{
    Sleep(static_cast<DWORD>(FrameMilliseconds(baudRate, frameBytes)));
}
