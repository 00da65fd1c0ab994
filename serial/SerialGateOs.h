// What each operating-system layer supplies to the common part of
// SerialGate. Only the serial files include this.
#ifndef ULMAR_SERIAL_SERIALGATEOS_H
#define ULMAR_SERIAL_SERIALGATEOS_H

#include "serial/SerialGate.h"

#include <string>
#include <vector>

namespace serial_os
{
// The port names the system knows, 8-bit, in the system's order; each a
// COM name with its number, maybe followed by a colon ("COM3:").
std::vector<std::string> KnownPortNames();

// Case-blind comparison of two short 8-bit texts.
bool SameTextNoCase(const char* a, const char* b);

// Opens COM<number> exclusively for reading and writing and closes it at
// once; true when it opened.
bool ProbePort(int number);

// The number of a port name as the listing gives them out ("COM3": 3):
// COM, in any case, and 1 to 3 digits without a leading zero; 0 otherwise.
int PortNumberOf(const char* portName);

PortHandle NoHandle();
bool CloseHandle(PortHandle handle);  // true when the system closed it
int WriteSome(PortHandle handle, const unsigned char* buffer, int length);
int ReadSome(PortHandle handle, unsigned char* buffer, int length);
}

#endif
