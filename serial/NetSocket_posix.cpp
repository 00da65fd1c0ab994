// POSIX sockets for network lines: non-blocking, every wait with a deadline.
#include "serial/NetSocket.h"

#include "serial/Line.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{
using Clock = std::chrono::steady_clock;

// A deadline that has passed gives 0 rather than a negative wait, so the caller polls once without
// blocking.
long MicrosLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// poll with a microsecond wait, again after a signal.
int PollFor(int fd, short events, long micros, short& revents)
{
    // The deadline is fixed once, so a retry after a signal waits only for the time left, not for
    // micros again.
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(micros);
    for (;;)
    {
        const long left = MicrosLeft(end);
        // The wait is split into seconds and nanoseconds: 2500000 µs becomes {2, 500000000}.
        const timespec wait{left / 1000000, (left % 1000000) * 1000L};
        pollfd p{fd, events, 0};
        const int ready = ::ppoll(&p, 1, &wait, nullptr);
        if (ready >= 0)
        {
            revents = p.revents;
            return ready;
        }
        // Any failure but an interrupted wait gives -1 and leaves revents as it was.
        if (errno != EINTR)
            return -1;
    }
}

int TryAddress(const addrinfo* ai, long micros)
{
    // Non-blocking from creation, so connect returns EINPROGRESS instead of hanging; close-on-exec
    // keeps the descriptor out of child processes.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            ai->ai_protocol);
    if (fd < 0)
        return -1;
    // Requests are a few bytes each, and every one waits for its answer.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A connect may finish at once, as it can to a local address.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return fd;
    if (errno == EINPROGRESS)
    {
        short revents = 0;
        int error = 0;
        socklen_t len = sizeof error;
        // Writability means the connect has ended either way; SO_ERROR tells success from refusal,
        // and a timeout or error closes the descriptor.
        if (PollFor(fd, POLLOUT, micros, revents) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}
}  // namespace

long long netsock::Connect(const std::string& host, int port, long timeoutMicros,
                           long& elapsedMicros)
{
    // A failed connect reports 0 elapsed.
    elapsedMicros = 0;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is digits from to_string, so no service-name lookup is done.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // The start is taken before the name lookup, so a slow resolver uses up the same timeout.
    const Clock::time_point start = Clock::now();
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    const Clock::time_point end = start + std::chrono::microseconds(timeoutMicros);
    int fd = -1;
    // The loop stops at the first address that connects; each try gets only what is left of the
    // shared deadline, and elapsedMicros times that one try alone.
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next)
    {
        const Clock::time_point begun = Clock::now();
        const long left = MicrosLeft(end);
        if (left <= 0)
            break;
        fd = TryAddress(ai, left);
        if (fd >= 0)
            elapsedMicros = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count());
    }
    ::freeaddrinfo(found);
    return fd;
}

void netsock::Close(long long socket)
{
    // A negative handle means no socket, so closing -1 does nothing.
    if (socket >= 0)
        ::close(static_cast<int>(socket));
}

bool netsock::SendAll(long long socket, const uint8_t* bytes, size_t length, long timeoutMicros)
{
    const int fd = static_cast<int>(socket);
    const Clock::time_point end = Clock::now() + std::chrono::microseconds(timeoutMicros);
    while (length > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n > 0)
        {
            bytes += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only a full buffer is waited on, against the one deadline for the whole frame; a zero
        // return or any other error gives false.
        short revents = 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            PollFor(fd, POLLOUT, MicrosLeft(end), revents) == 1 && (revents & POLLOUT))
            continue;
        return false;
    }
    return true;
}

int netsock::WaitReadable(long long socket, long micros)
{
    short revents = 0;
    const int ready = PollFor(static_cast<int>(socket), POLLIN, micros, revents);
    // POLLNVAL means the descriptor is not open; a hang-up or socket error still reports 1, and
    // the read that follows tells which.
    if (ready < 0 || (ready > 0 && (revents & POLLNVAL)))
        return -1;
    return ready > 0 ? 1 : 0;  // a hang-up shows as readable: the read tells
}

int netsock::ReceiveSome(long long socket, uint8_t* buffer, int size)
{
    for (;;)
    {
        // MSG_DONTWAIT keeps this call from blocking whatever the descriptor's flags.
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, static_cast<size_t>(size),
                                 MSG_DONTWAIT);
        if (n > 0)
            return static_cast<int>(n);
        // An orderly shutdown is mapped to -1, because 0 already means nothing has come yet.
        if (n == 0)
            return -1;  // the peer closed
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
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
        // The family is given as 4 or 6, not as the system's AF_ value.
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
    // Both ends must be known; if either query fails, ends is left untouched.
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return false;
    LineEnds found;
    int peerFamily = 0;
    // The ends are built in a local copy and stored only once both are read with the same family,
    // so a failure leaves ends as it was.
    if (!EndOf(local, found.family, found.local, found.localPort) ||
        !EndOf(peer, peerFamily, found.peer, found.peerPort) || peerFamily != found.family)
        return false;
    ends = found;
    return true;
}
