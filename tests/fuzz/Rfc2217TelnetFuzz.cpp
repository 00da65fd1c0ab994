// The RFC 2217 line as a server's bytes reach it: the input goes into the
// far end of a socket pair, in segments whose sizes the input's first byte
// picks (its low six bits), and the line's own operations read it (the
// telnet reader, the option answers, the COM port settings' answers). With
// bit 7 the line also asks for a setting, so that the answers are checked
// too; with bit 6 it reads only once everything has come or the socket is
// full, as a framer busy elsewhere would. What the line keeps stays bounded, and plain data comes
// out as it went in.
#include "fuzz/FuzzSupport.h"
#include "serial/LineKinds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr uint8_t IAC = 255;

void CheckKept(const LineConnection& c)
{
    FUZZ_CHECK(c.data.size() <= kKeptLineBytes);
    FUZZ_CHECK(c.subnegotiation.size() <= 64);
    FUZZ_CHECK(c.comPortAnswers.size() <= 16);
    for (const std::vector<uint8_t>& a : c.comPortAnswers)
        FUZZ_CHECK(!a.empty() && a[0] >= 101 && a[0] <= 104);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t segment = 1 + (data[0] & 0x3F);
    const bool configure = (data[0] & 0x80) != 0;
    const bool late = (data[0] & 0x40) != 0;
    const std::vector<uint8_t> stream(data + 1, data + size);

    int pair[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
    LineConnection c;
    c.socket = pair[0];
    const LineOps& ops = kRfc2217Ops;

    std::vector<uint8_t> out;
    auto drain = [&] {
        uint8_t buffer[300];
        for (int turns = 0; turns < 64; ++turns) {
            if (ops.wait(c, 0) != LineWait::Arrived)
                return;
            const int n = ops.receive(c, buffer, sizeof buffer);
            if (n <= 0)
                return;
            out.insert(out.end(), buffer, buffer + n);
            CheckKept(c);
        }
    };
    // The peer reads what the line says back (option answers, settings), and
    // waits for the line to read when the socket is full, as a server would.
    auto discard = [&] {
        uint8_t buffer[512];
        while (::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    };
    auto put = [&](const uint8_t* bytes, size_t n) {
        for (int tries = 0; n > 0; ++tries) {
            const ssize_t sent = ::send(pair[1], bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes += sent;
                n -= static_cast<size_t>(sent);
                continue;
            }
            FUZZ_CHECK(sent < 0 && errno == EAGAIN && tries < 1000);
            drain();  // a full socket: the line must read on
            discard();
        }
    };
    for (size_t at = 0; at < stream.size(); at += segment) {
        const size_t n = std::min(segment, stream.size() - at);
        put(stream.data() + at, n);
        discard();
        if (configure && at == 0) {
            // The answers may be in what has come: they count only as asked.
            const bool set = ops.configure(c, 19200, 2, 1000);
            FUZZ_CHECK(!set || (c.baudRate == 19200 && c.stopBits == 2));
            FUZZ_CHECK(set || c.baudRate == 0);
            CheckKept(c);
        }
        if (!late)
            drain();
    }
    ::shutdown(pair[1], SHUT_WR);
    drain();
    CheckKept(c);
    FUZZ_CHECK(out.size() <= stream.size());
    // Without a telnet command the data is the stream itself.
    if (!configure && std::find(stream.begin(), stream.end(), IAC) == stream.end() &&
        stream.size() <= kKeptLineBytes)
        FUZZ_CHECK(out == stream);
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
