// The common part of every kind of line: names, the tables, a network
// line's connection and the plain-socket operations.
#include "serial/Line.h"

#include "serial/LineKinds.h"
#include "serial/NetSocket.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
// A scheme a line's name may start with, and the kind of line and the port that starting selects.
struct Scheme
{
    const char* prefix;
    LineKind kind;
    int defaultPort;  // 0: the port must be given
};

const Scheme kSchemes[] = {
    {"tcp://", LineKind::ModbusTcp, kModbusTcpPort},
    {"rtu+tcp://", LineKind::RtuOverTcp, 0},
    {"rfc2217://", LineKind::Rfc2217, 0},
};

bool StartsWithNoCase(const char* text, const char* prefix)
{
    for (; *prefix != '\0'; ++text, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*text)) != *prefix)
            return false;
    return true;
}

// The first scheme whose prefix starts the text, or null for a serial path such as "/dev/ttyUSB0".
const Scheme* SchemeOf(const char* text)
{
    for (const Scheme& s : kSchemes)
        if (StartsWithNoCase(text, s.prefix))
            return &s;
    return nullptr;
}

// Only one to five decimal digits reach atoi, so signs, spaces and overflow are refused before it;
// "65536" and "0" pass the digit test but fail the range.
bool ReadPort(const std::string& digits, int& port)
{
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    port = std::atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}
}  // namespace

bool IsNetworkLine(const char* text)
{
    return text != nullptr && SchemeOf(text) != nullptr;
}

// The name is checked against kSchemes before anything else. Without a scheme the whole text is
// kept as a device path, and only an empty one fails.
bool ParseLineAddress(const char* text, LineAddress& out)
{
    out = LineAddress();
    if (text == nullptr)
        return false;
    const Scheme* scheme = SchemeOf(text);
    if (scheme == nullptr)
    {
        out.device = text;
        return !out.device.empty();
    }
    // Everything after the prefix; one trailing slash is dropped.
    std::string rest = text + std::strlen(scheme->prefix);
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();  // tcp://host:502/
    std::string host, port;
    // Bracketed IPv6: "[::1]:4001" gives host "::1" and port "4001". "[::1]" alone takes the
    // scheme's default, which fails for rtu+tcp and rfc2217. Any character after ']' other than
    // ':' fails.
    if (!rest.empty() && rest[0] == '[')
    {
        const size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return false;
        if (!after.empty())
            port = after.substr(1);
        else if (scheme->defaultPort == 0)
            return false;
    }
    else
    {
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos && rest.find(':') != colon)
            return false;  // a bare IPv6 address: it needs brackets
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
        else if (scheme->defaultPort == 0)
            return false;
    }
    // A DNS name has 253 characters at most.
    if (host.empty() || host.size() > 253 || host.find_first_of("/?# \t") != std::string::npos)
        return false;
    out.kind = scheme->kind;
    out.host = host;
    if (port.empty())
        out.port = scheme->defaultPort;
    else if (!ReadPort(port, out.port))
        return false;
    return true;
}

std::string LineAddressText(const LineAddress& address)
{
    if (address.kind == LineKind::SerialPort)
        return address.device;
    const std::string host =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    return std::string(LineOpsFor(address.kind).scheme) + "://" + host + ":" +
           std::to_string(address.port);
}

// A name that does not parse counts as not fixed.
bool LineFixesSetting(const char* text)
{
    LineAddress address;
    return ParseLineAddress(text, address) && LineOpsFor(address.kind).fixedSetting;
}

// A serial port, and any value outside the enum, falls through to kSerialPortOps.
const LineOps& LineOpsFor(LineKind kind)
{
    switch (kind)
    {
    case LineKind::ModbusTcp: return kModbusTcpOps;
    case LineKind::RtuOverTcp: return kRtuOverTcpOps;
    case LineKind::Rfc2217: return kRfc2217Ops;
    case LineKind::SerialPort: break;
    }
    return kSerialPortOps;
}

NetLine::NetLine(const LineAddress& address) : ops(&LineOpsFor(address.kind))
{
    conn.address = address;
}

NetLine::~NetLine()
{
    Close();
}

bool NetLine::Connect(long timeoutMicros)
{
    Close();
    return ops->connect != nullptr && ops->connect(conn, timeoutMicros);
}

bool NetLine::Reconnect(long timeoutMicros)
{
    return Connect(timeoutMicros);
}

// Runs the kind's close, then resets every per-connection field (buffered data, telnet state,
// transaction counter) while keeping the address, so a later Connect reaches the same place and
// starts fresh.
void NetLine::Close()
{
    if (ops->close != nullptr)
        ops->close(conn);
    const LineAddress address = conn.address;
    conn = LineConnection();
    conn.address = address;
}

LineEnds NetLine::Ends() const
{
    LineEnds ends;
    if (Connected())
        netsock::Ends(conn.socket, ends);
    return ends;
}

// This and the three below forward to the kind's table only while connected. On a closed line they
// give false, Gone or -1 without calling it.
bool NetLine::Configure(int baudRate, int stopBits, long timeoutMicros)
{
    return Connected() && ops->configure(conn, baudRate, stopBits, timeoutMicros);
}

bool NetLine::Send(const uint8_t* bytes, size_t length)
{
    return Connected() && ops->send(conn, bytes, length);
}

LineWait NetLine::Wait(long micros)
{
    return Connected() ? ops->wait(conn, micros) : LineWait::Gone;
}

int NetLine::Receive(uint8_t* buffer, int size)
{
    return Connected() ? ops->receive(conn, buffer, size) : -1;
}

// Reads 256 bytes at a time without waiting, until nothing has arrived or at least
// kDroppedLineBytes are gone. The last read may pass the limit by up to 255 bytes.
bool NetLine::DropInput()
{
    uint8_t buffer[256];
    for (size_t dropped = 0; dropped < kDroppedLineBytes;)
    {
        const int n = Receive(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        dropped += static_cast<size_t>(n);
    }
    return true;
}

namespace line_socket
{
// The time netsock::Connect took becomes the round trip that ConnectAndStay and RoundTripMicros
// use.
bool Connect(LineConnection& c, long timeoutMicros)
{
    long elapsed = 0;
    c.socket = netsock::Connect(c.address.host, c.address.port, timeoutMicros, elapsed);
    c.roundTripMicros = elapsed;
    return c.socket >= 0;
}

// A server that takes no more clients often accepts and hangs up at once,
// some with a line of text first: a connection that does not stay up for a
// few round trips is no line.
bool ConnectAndStay(LineConnection& c, long timeoutMicros)
{
    if (!Connect(c, timeoutMicros))
        return false;
    // Five milliseconds plus four round trips, capped by the caller's time-out: a 2000 µs round
    // trip gives 13000 µs.
    const long settle = std::min(timeoutMicros, 5000 + 4 * c.roundTripMicros);
    if (netsock::WaitReadable(c.socket, settle) != 0)
    {
        // A greeting is a line or two; a peer that keeps talking is read no
        // further here, the exchanges find it out.
        uint8_t buffer[256];
        int n = 0;
        // Any greeting is read and thrown away, not kept in c.data. The loop stops when nothing
        // more has arrived, at the limit, or when the peer is gone, which fails the connect and
        // closes the socket.
        for (size_t read = 0;
             read < kDroppedLineBytes &&
             (n = netsock::ReceiveSome(c.socket, buffer, sizeof buffer)) > 0;)
            read += static_cast<size_t>(n);
        if (n < 0)
        {
            netsock::Close(c.socket);
            c.socket = -1;
            return false;
        }
    }
    return true;
}

// The configure step for kinds whose far end fixes speed and stop bits.
bool NothingToSet(LineConnection&, int, int, long)
{
    return true;
}

bool Send(LineConnection& c, const uint8_t* bytes, size_t length)
{
    return netsock::SendAll(c.socket, bytes, length, kSendMicros);
}

// Bytes already held in c.data count as arrived without looking at the socket. Otherwise a
// positive, zero or negative WaitReadable maps to Arrived, Quiet or Gone.
LineWait Wait(LineConnection& c, long micros)
{
    if (!c.data.empty())
        return LineWait::Arrived;
    const int ready = netsock::WaitReadable(c.socket, micros);
    return ready > 0 ? LineWait::Arrived : ready == 0 ? LineWait::Quiet : LineWait::Gone;
}

// Held bytes are handed out first and removed from the front; the socket is read only once they
// are all gone, so the order of arrival is kept.
int Receive(LineConnection& c, uint8_t* buffer, int size)
{
    if (!c.data.empty())
    {
        const int n = std::min(size, static_cast<int>(c.data.size()));
        std::copy(c.data.begin(), c.data.begin() + n, buffer);
        c.data.erase(c.data.begin(), c.data.begin() + n);
        return n;
    }
    return netsock::ReceiveSome(c.socket, buffer, size);
}

void Close(LineConnection& c)
{
    netsock::Close(c.socket);
    c.socket = -1;
}
}  // namespace line_socket

// A network line is held as its connection: one client at a time is all
// that small servers accept, so the connection is the lock.
bool LineHold::TakeNetwork(const char* name)
{
    // A name that does not parse fails before any connection is tried.
    LineAddress address;
    if (!ParseLineAddress(name, address))
        return false;
    // Replacing net destroys any earlier NetLine, whose destructor closes it. A failed connect
    // leaves net empty.
    net.reset(new NetLine(address));
    if (!net->Connect(connectMicros))
    {
        net.reset();
        return false;
    }
    held = true;
    return true;
}

// False when no network line was taken.
bool LineHold::Reconnect()
{
    return net && net->Reconnect(connectMicros);
}
