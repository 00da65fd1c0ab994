// What a request needs from this system's serial ports beyond the library:
// keeping other programs off the line, and letting a frame reach the wire.
// One file per system: LineGuard_posix.cpp, LineGuard_windows.cpp.
#ifndef ULMAR_DETECTOR_LINEGUARD_H
#define ULMAR_DETECTOR_LINEGUARD_H

#include <modbus/modbus.h>

// After the library has connected: false when another program holds the port.
bool TakeLine(modbus_t* ctx);

// Returns once the frame the library sent last (frameBytes long, CRC
// included, at baudRate) is on the wire, so that closing cannot cut it.
void DrainLine(modbus_t* ctx, int baudRate, int frameBytes);

// How long frameBytes take on the wire at baudRate: 11 bit times a byte at
// most (start, 8 data, parity or a second stop bit, stop), in milliseconds,
// rounded up.
inline int FrameMilliseconds(int baudRate, int frameBytes)
{
    return baudRate > 0 ? (frameBytes * 11 * 1000 + baudRate - 1) / baudRate : 0;
}

#endif
