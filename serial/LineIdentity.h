// What a report prints for a line: the name that stays the same when the
// converter is put into another socket, where the system has one.
#ifndef ULMAR_SERIAL_LINEIDENTITY_H
#define ULMAR_SERIAL_LINEIDENTITY_H

#include <string>

// Linux: the /dev/serial/by-id name that links to the device, when one
// does, else the name as given. Windows: the name as given ("COM3", or
// "\\.\COM3"). A network line: the address as given ("tcp://10.0.0.7:502").
std::string LineIdentity(const std::string& port);
// The same with the by-id folder named (a test's own); Windows ignores it.
std::string LineIdentityIn(const std::string& port, const std::string& byIdFolder);

// Two names of one device (a by-id link and the device it points at; on
// Windows "COM3" and "\\.\COM3"): two lines on them would be one line.
// Network lines: the same address as given.
bool SameDevice(const std::string& a, const std::string& b);

// What every name of one device gives, so that many names are told apart
// by one look each: the device the links lead to, a COM name in capitals,
// a network line as given. Empty when a serial device is not there.
std::string DeviceKey(const std::string& device);

// How lasting a name of a device is: 2 for the by-id link, 1 for another
// link, 0 for the device itself (a name the next converter may take).
int NameRank(const std::string& device);

// Whether a serial device is there at all, without opening it: a port that
// cannot be taken is either missing or held by someone. A network line:
// true (only a connect tells).
bool PortPresent(const std::string& device);

#endif
