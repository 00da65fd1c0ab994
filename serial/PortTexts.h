// What the window adds about ports where its own texts say nothing: which
// device a COM number is and what is behind it, and which ports this user
// may not open and how to change that. UTF-8.
#ifndef ULMAR_SERIAL_PORTTEXTS_H
#define ULMAR_SERIAL_PORTTEXTS_H

#include "serial/SerialGate.h"

#include <string>
#include <vector>

// The refused ports, one a line, and where their group is one meant for
// serial ports (dialout, uucp) the command that makes the user a member.
// Empty when no port was refused.
std::string RightsLines(const std::vector<RefusedPort>& refused);

// "COM33: /dev/ttyUSB0, FTDI, FT232R USB UART, A50285BI", then the rights
// lines. Empty when there is nothing to say.
std::string PortToolTip(const PortInfo& port, const std::vector<RefusedPort>& refused);

// The same for a port name as the port choice gives it ("COM3"), from the
// last listing.
std::string PortToolTipFor(const char* portName);

// The port choice's tool tip for a network line (serial/Line.h): its
// address and what kind of line it is, e.g. "tcp://10.0.0.7:502: шлюз
// Modbus TCP; скорость и стоп-биты задаёт шлюз".
std::string NetworkLineToolTip(const char* address);

#endif
