// RTU frames over telnet with COM port control (RFC 2217), as a serial
// device server offers them: the tool sets the speed, 8 data bits, no parity
// and the stop bits itself, and takes a setting as made only once the server
// has answered it with the same value. Modem lines (DTR, RTS) are never
// asked for or waited on: servers in front of a pseudo-terminal or a
// three-wire port cannot set them and may never answer.
//
// On the connection, data bytes 0xFF go doubled and telnet commands are
// read out of the stream; only the data reaches the framer.
#include "serial/LineKinds.h"
#include "serial/NetSocket.h"

#include <algorithm>
#include <chrono>

namespace
{
enum : uint8_t
{
    SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255,
    OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44,
    SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4,
    SERVER_OFFSET = 100, PARITY_NONE = 1,
};

// The telnet reader's states.
enum { kData, kIac, kWill, kWont, kDo, kDont, kSb, kSbIac };

// What we have said about an option, so that each is answered once.
constexpr uint8_t kSaidWill = 1, kSaidDo = 2;

// A subnegotiation of COM port control is a few bytes, and a server answers
// four settings: anything longer or more is no answer of ours, and is not kept.
constexpr size_t kSubnegotiationBytes = 64;
constexpr size_t kKeptAnswers = 16;
// One read of the socket takes this much at most, so that a peer that never
// stops sending (data or commands) cannot keep a wait from its end.
constexpr int kPumpBytes = 4096;

using Clock = std::chrono::steady_clock;

long MicrosLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

bool SendRaw(LineConnection& c, std::initializer_list<uint8_t> bytes)
{
    const std::vector<uint8_t> v(bytes);
    return netsock::SendAll(c.socket, v.data(), v.size(), line_socket::kSendMicros);
}

bool Say(LineConnection& c, uint8_t verb, uint8_t option)
{
    const uint8_t said = verb == WILL || verb == WONT ? kSaidWill : kSaidDo;
    if (c.optionsAnswered[option] & said)
        return true;
    c.optionsAnswered[option] |= said;
    return SendRaw(c, {IAC, verb, option});
}

bool Wanted(uint8_t option)
{
    return option == OPT_BINARY || option == OPT_SGA;
}

void Command(LineConnection& c, int verb, uint8_t option)
{
    switch (verb)
    {
    case kWill: Say(c, Wanted(option) ? DO : DONT, option); break;
    case kDo:
        if (option == OPT_COM_PORT)
            c.comPortAccepted = true;
        Say(c, Wanted(option) || option == OPT_COM_PORT ? WILL : WONT, option);
        break;
    case kDont:
        if (option == OPT_COM_PORT)
            c.comPortRefused = true;
        break;
    default: break;
    }
}

void Subnegotiation(LineConnection& c)
{
    const std::vector<uint8_t>& s = c.subnegotiation;
    // Line and modem state notices (106, 107) are passed over.
    if (s.size() >= 2 && s[0] == OPT_COM_PORT && s[1] > SERVER_OFFSET &&
        s[1] <= SERVER_OFFSET + SET_STOPSIZE && c.comPortAnswers.size() < kKeptAnswers)
        c.comPortAnswers.emplace_back(s.begin() + 1, s.end());
}

// Data beyond what is kept is lost: nobody reads it, and the exchange that
// comes finds its answer garbled.
void KeepData(LineConnection& c, uint8_t b)
{
    if (c.data.size() < kKeptLineBytes)
        c.data.push_back(b);
}

void KeepSubnegotiation(LineConnection& c, uint8_t b)
{
    if (c.subnegotiation.size() < kSubnegotiationBytes)
        c.subnegotiation.push_back(b);
}
void Feed(LineConnection& c, const uint8_t* bytes, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const uint8_t b = bytes[i];
        switch (c.telnetState)
        {
        case kData:
            if (b == IAC)
                c.telnetState = kIac;
            else
                KeepData(c, b);
            break;
        case kIac:
            c.telnetState = kData;
            if (b == IAC)
                KeepData(c, b);
            else if (b == WILL)
                c.telnetState = kWill;
            else if (b == WONT)
                c.telnetState = kWont;
            else if (b == DO)
                c.telnetState = kDo;
            else if (b == DONT)
                c.telnetState = kDont;
            else if (b == SB)
            {
                c.subnegotiation.clear();
                c.telnetState = kSb;
            }
            break;  // other commands (NOP, GA...) carry nothing for us
        case kWill: case kWont: case kDo: case kDont:
            Command(c, c.telnetState, b);
            c.telnetState = kData;
            break;
        case kSb:
            if (b == IAC)
                c.telnetState = kSbIac;
            else
                KeepSubnegotiation(c, b);
            break;
        case kSbIac:
            if (b == IAC)
            {
                KeepSubnegotiation(c, b);
                c.telnetState = kSb;
            }
            else
            {
                if (b == SE)
                    Subnegotiation(c);
                c.telnetState = kData;
            }
            break;
        }
    }
}

// Reads what the socket has, up to kPumpBytes, through the telnet reader;
// false when gone.
bool Pump(LineConnection& c)
{
    uint8_t buffer[512];
    for (int read = 0; read < kPumpBytes;)
    {
        const int n = netsock::ReceiveSome(c.socket, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        Feed(c, buffer, n);
        read += n;
    }
    return true;
}

// Waits until done() or the time is up, reading commands as they come.
template <typename Done>
bool WaitFor(LineConnection& c, Clock::time_point end, Done done)
{
    while (!done())
    {
        const long left = MicrosLeft(end);
        if (left <= 0)
            return false;
        const int ready = netsock::WaitReadable(c.socket, left);
        if (ready < 0 || (ready > 0 && !Pump(c)))
            return false;
    }
    return true;
}

bool Connect(LineConnection& c, long timeoutMicros)
{
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    if (!line_socket::Connect(c, timeoutMicros))
        return false;
    // The offer's answer is the server's own round trip, its work included.
    const Clock::time_point asked = Clock::now();
    c.optionsAnswered[OPT_COM_PORT] = c.optionsAnswered[OPT_BINARY] = kSaidWill | kSaidDo;
    if (!SendRaw(c, {IAC, WILL, OPT_COM_PORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY}) ||
        !WaitFor(c, end, [&] { return c.comPortAccepted || c.comPortRefused; }) ||
        c.comPortRefused)
    {
        line_socket::Close(c);
        return false;
    }
    const long answered = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count());
    if (answered > c.roundTripMicros)
        c.roundTripMicros = answered;
    return true;
}

std::vector<uint8_t> Escaped(std::initializer_list<uint8_t> bytes)
{
    std::vector<uint8_t> out;
    for (uint8_t b : bytes)
    {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
    return out;
}

bool Configure(LineConnection& c, int baudRate, int stopBits, long timeoutMicros)
{
    if (c.baudRate == baudRate && c.stopBits == stopBits)
        return true;
    if (baudRate <= 0 || (stopBits != 1 && stopBits != 2))
        return false;
    const uint32_t baud = static_cast<uint32_t>(baudRate);
    const std::vector<std::vector<uint8_t>> asked = {
        Escaped({SET_BAUDRATE, static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                 static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)}),
        Escaped({SET_DATASIZE, 8}),
        Escaped({SET_PARITY, PARITY_NONE}),
        Escaped({SET_STOPSIZE, static_cast<uint8_t>(stopBits)}),
    };
    c.comPortAnswers.clear();
    c.baudRate = c.stopBits = 0;
    c.otherBaudRate = c.otherStopBits = 0;
    c.settingRefused = false;
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& a : asked)
    {
        out.insert(out.end(), {IAC, SB, OPT_COM_PORT});
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), {IAC, SE});
    }
    if (!netsock::SendAll(c.socket, out.data(), out.size(), line_socket::kSendMicros))
        return false;
    // Every setting answered with the value asked for: the unescaped form of
    // each request with the server's code.
    const std::vector<std::vector<uint8_t>> expected = {
        {SERVER_OFFSET + SET_BAUDRATE, static_cast<uint8_t>(baud >> 24),
         static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 8),
         static_cast<uint8_t>(baud)},
        {SERVER_OFFSET + SET_DATASIZE, 8},
        {SERVER_OFFSET + SET_PARITY, PARITY_NONE},
        {SERVER_OFFSET + SET_STOPSIZE, static_cast<uint8_t>(stopBits)},
    };
    auto answered = [&](uint8_t code) {
        for (const std::vector<uint8_t>& a : c.comPortAnswers)
            if (a[0] == code)
                return true;
        return false;
    };
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    if (!WaitFor(c, end, [&] {
            for (const std::vector<uint8_t>& e : expected)
                if (!answered(e[0]))
                    return false;
            return true;
        }))
        return false;
    for (const std::vector<uint8_t>& e : expected)
        for (const std::vector<uint8_t>& a : c.comPortAnswers)
            if (a[0] == e[0] && a != e)
                c.settingRefused = true;
    if (c.settingRefused)
    {
        for (const std::vector<uint8_t>& a : c.comPortAnswers)
        {
            if (a[0] == SERVER_OFFSET + SET_BAUDRATE && a.size() == 5)
                c.otherBaudRate = static_cast<int>(static_cast<uint32_t>(a[1]) << 24 | a[2] << 16 |
                                                   a[3] << 8 | a[4]);
            if (a[0] == SERVER_OFFSET + SET_STOPSIZE && a.size() == 2)
                c.otherStopBits = a[1];
        }
        return false;
    }
    // Bytes that came at the old setting belong to no request of the new one.
    c.data.clear();
    c.baudRate = baudRate;
    c.stopBits = stopBits;
    return true;
}

bool Send(LineConnection& c, const uint8_t* bytes, size_t length)
{
    std::vector<uint8_t> out;
    out.reserve(length + 4);
    for (size_t i = 0; i < length; ++i)
    {
        out.push_back(bytes[i]);
        if (bytes[i] == IAC)
            out.push_back(IAC);
    }
    return netsock::SendAll(c.socket, out.data(), out.size(), line_socket::kSendMicros);
}

LineWait Wait(LineConnection& c, long micros)
{
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(micros);
    for (;;)
    {
        if (!c.data.empty())
            return LineWait::Arrived;
        const long left = MicrosLeft(end);
        const int ready = netsock::WaitReadable(c.socket, left);
        if (ready < 0 || (ready > 0 && !Pump(c)))
            return c.data.empty() ? LineWait::Gone : LineWait::Arrived;
        // Commands alone (a flood of NOPs) are no data: the wait ends on time.
        if (c.data.empty() && (ready == 0 || left == 0))
            return LineWait::Quiet;
    }
}

int Receive(LineConnection& c, uint8_t* buffer, int size)
{
    if (!Pump(c) && c.data.empty())
        return -1;
    const int n = std::min(size, static_cast<int>(c.data.size()));
    std::copy(c.data.begin(), c.data.begin() + n, buffer);
    c.data.erase(c.data.begin(), c.data.begin() + n);
    return n;
}
}  // namespace

const LineOps kRfc2217Ops = {LineKind::Rfc2217, "rfc2217", LineFraming::Rtu, false,
                             Connect,           Configure, Send,             Wait,
                             Receive,           line_socket::Close};
