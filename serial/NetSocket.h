// The sockets of network lines: what each system supplies to the kinds'
// tables (NetSocket_posix.cpp, NetSocket_windows.cpp). Only serial/ uses it.
// Sockets stay non-blocking from connect to close, so no call can hang on a
// peer that went away.
#ifndef ULMAR_SERIAL_NETSOCKET_H
#define ULMAR_SERIAL_NETSOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

struct LineEnds;

namespace netsock
{
// Connects to host:port (a name or a numeric address of either family)
// within timeoutMicros, trying each address the name has; -1 when none
// answered in time. elapsedMicros: how long the connect itself took, the
// network's round trip as the handshake saw it.
long long Connect(const std::string& host, int port, long timeoutMicros, long& elapsedMicros);
void Close(long long socket);
// Writes all of it, waiting up to timeoutMicros for room; false when the
// peer has gone or the room never came.
bool SendAll(long long socket, const uint8_t* bytes, size_t length, long timeoutMicros);
// 1: something to read (or the peer hung up), 0: nothing within micros,
// -1: the socket failed.
int WaitReadable(long long socket, long micros);
// What has arrived, without waiting: the count, 0 for nothing yet, -1 when
// the peer has closed the connection or it failed.
int ReceiveSome(long long socket, uint8_t* buffer, int size);
// The connection's local and far end; false (ends untouched) when unknown.
bool Ends(long long socket, LineEnds& ends);
}

#endif
