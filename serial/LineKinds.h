// The kinds' tables and the plain-socket operations the network kinds
// share. Only the Line files include this.
#ifndef ULMAR_SERIAL_LINEKINDS_H
#define ULMAR_SERIAL_LINEKINDS_H

#include "serial/Line.h"

extern const LineOps kSerialPortOps;  // Line_serial.cpp
extern const LineOps kModbusTcpOps;   // Line_modbustcp.cpp
extern const LineOps kRtuOverTcpOps;  // Line_rtutcp.cpp
extern const LineOps kRfc2217Ops;     // Line_rfc2217.cpp

namespace line_socket
{
// Connects c.address; the round trip is the handshake's time.
bool Connect(LineConnection& c, long timeoutMicros);
// The same, and the connection stays up a moment (a busy server hangs up).
bool ConnectAndStay(LineConnection& c, long timeoutMicros);
bool NothingToSet(LineConnection& c, int baudRate, int stopBits, long timeoutMicros);
bool Send(LineConnection& c, const uint8_t* bytes, size_t length);
// Waits for bytes on the socket itself; data already kept counts as there.
LineWait Wait(LineConnection& c, long micros);
// Hands out c.data first, then what the socket has.
int Receive(LineConnection& c, uint8_t* buffer, int size);
void Close(LineConnection& c);
// How long a frame may take to leave: a full socket buffer means the peer
// stopped reading.
constexpr long kSendMicros = 1000000;
}

#endif
