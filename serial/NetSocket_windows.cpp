// Winsock: the same calls as on POSIX, with select for the waits.
#include "serial/NetSocket.h"

#include "serial/Line.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace
{
using Clock = std::chrono::steady_clock;

// A deadline that has passed gives 0, so select waits no longer.
long MicrosLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// Winsock stays started for the life of the process.
bool Started()
{
    // Startup happens once per process, even with several threads calling; a failed start is
    // remembered, and each later Connect returns -1 without trying again.
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// 1 ready, 0 time out, -1 failed. write: wait for a connect or for room.
int SelectFor(SOCKET s, bool write, long micros, bool* failed = nullptr)
{
    // The error set is watched because Winsock reports a failed non-blocking connect there, not in
    // the write set.
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    // The wait is split into seconds and microseconds: 1500000 becomes {1, 500000}.
    timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
    // Winsock ignores the first argument; write chooses whether the socket goes in the write set
    // or the read set.
    const int n = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &errors, &wait);
    if (n == SOCKET_ERROR)
        return -1;
    if (failed != nullptr)
        *failed = FD_ISSET(s, &errors) != 0;
    // The result is 1 when the socket shows in either set; only a caller that passes failed can
    // tell an error from readiness.
    return n > 0 ? 1 : 0;
}

SOCKET TryAddress(const addrinfo* ai, long micros)
{
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET)
        return s;
    // Non-blocking, so connect returns WSAEWOULDBLOCK and the wait runs through select under the
    // deadline.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    // Nagle is off because each request is a few bytes and waits for its answer.
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0)
        return s;
    bool failed = false;
    // Writable and absent from the error set is the only sign of a finished connect; a timeout or
    // error closes the socket.
    if (::WSAGetLastError() == WSAEWOULDBLOCK && SelectFor(s, true, micros, &failed) == 1 &&
        !failed)
        return s;
    ::closesocket(s);
    return INVALID_SOCKET;
}
}  // namespace

long long netsock::Connect(const std::string& host, int port, long timeoutMicros,
                           long& elapsedMicros)
{
    elapsedMicros = 0;
    // Winsock must be started before getaddrinfo or any socket call.
    if (!Started())
        return -1;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is given in digits; XP's resolver knows no AI_NUMERICSERV.
    addrinfo* found = nullptr;
    // The deadline starts before the name lookup, so the lookup uses up the same timeout.
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    SOCKET s = INVALID_SOCKET;
    // The loop stops at the first address that connects; each try gets only what is left of the
    // deadline, and elapsedMicros times that try alone.
    for (const addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next)
    {
        const Clock::time_point begun = Clock::now();
        const long left = MicrosLeft(end);
        if (left <= 0)
            break;
        s = TryAddress(ai, left);
        if (s != INVALID_SOCKET)
            elapsedMicros = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count());
    }
    ::freeaddrinfo(found);
    // SOCKET is unsigned, so INVALID_SOCKET is turned into -1 to match the POSIX result.
    return s == INVALID_SOCKET ? -1 : static_cast<long long>(s);
}

void netsock::Close(long long socket)
{
    // A negative handle means no socket, so closing -1 does nothing.
    if (socket >= 0)
        ::closesocket(static_cast<SOCKET>(socket));
}

bool netsock::SendAll(long long socket, const uint8_t* bytes, size_t length, long timeoutMicros)
{
    const SOCKET s = static_cast<SOCKET>(socket);
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    while (length > 0)
    {
        // The length is passed as int, as Winsock's send takes it.
        const int n = ::send(s, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0);
        if (n > 0)
        {
            bytes += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        // Only a full buffer is waited on, against the one deadline for the whole frame; a zero
        // return or any other error gives false.
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK &&
            SelectFor(s, true, MicrosLeft(end)) == 1)
            continue;
        return false;
    }
    return true;
}

int netsock::WaitReadable(long long socket, long micros)
{
    // A read wait: 1 for data, a hang-up or an error, 0 for nothing in time.
    return SelectFor(static_cast<SOCKET>(socket), false, micros);
}

int netsock::ReceiveSome(long long socket, uint8_t* buffer, int size)
{
    // The socket has been non-blocking since TryAddress, so recv needs no flag to return at once.
    const int n = ::recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(buffer), size, 0);
    if (n > 0)
        return n;
    // An orderly shutdown is mapped to -1, because 0 means nothing has arrived yet.
    if (n == 0)
        return -1;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

namespace
{
// A port in network order, read byte by byte (no ntohs to import).
uint16_t PortOf(const void* networkOrder)
{
    const uint8_t* b = static_cast<const uint8_t*>(networkOrder);
    // The high byte comes first: bytes 0x01 0xF6 give 502.
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// One end from the system's address; false for a family without one here.
bool EndOf(const sockaddr_storage& a, int& family, uint8_t* address, uint16_t& port)
{
    if (a.ss_family == AF_INET) {
        const sockaddr_in& v4 = reinterpret_cast<const sockaddr_in&>(a);
        family = 4;
        std::memcpy(address, &v4.sin_addr, 4);
        port = PortOf(&v4.sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        family = 6;
        std::memcpy(address, &v6.sin6_addr, 16);
        port = PortOf(&v6.sin6_port);
        return true;
    }
    return false;
}
}  // namespace

bool netsock::Ends(long long socket, LineEnds& ends)
{
    sockaddr_storage local{}, peer{};
    // Winsock takes the lengths as int rather than socklen_t.
    int localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    LineEnds found;
    int peerFamily = 0;
    // The ends are built in a local copy and stored only once both are read with the same family,
    // so a failure leaves ends untouched.
    if (!EndOf(local, found.family, found.local, found.localPort) ||
        !EndOf(peer, peerFamily, found.peer, found.peerPort) || peerFamily != found.family)
        return false;
    ends = found;
    return true;
}
