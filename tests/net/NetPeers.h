// Real peers of the network lines on the loopback interface, started and
// stopped by a test: Debian's ser2net (raw, or telnet with RFC 2217) and the
// tests' own Modbus TCP gateway, each in front of a serial device (the
// emulator's pseudo-terminal), each on a free port; and a hostile peer that
// streams, drips, floods, frames badly, negotiates badly or hangs up.
#ifndef ULMAR_TESTS_NET_NETPEERS_H
#define ULMAR_TESTS_NET_NETPEERS_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest
{

// A port on 127.0.0.1 that nobody listens on now.
inline int FreeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(s);
    return ntohs(a.sin_port);
}

// True once something listens on 127.0.0.1:port (read from the kernel's
// table, so that no connection is made to find out).
inline bool Listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

inline bool WaitListening(int port, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (Listening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child program; stopped (SIGTERM, then waited for) when this goes.
class Child
{
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv) { Start(argv); }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Start(const std::vector<std::string>& argv)
    {
        Stop();
        // Made before the fork: the child of a threaded test may not allocate.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", 1);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// ser2net in front of device, from a config of its own.
class Ser2net
{
public:
    Ser2net(const std::string& device, bool rfc2217, int baud = 19200, int stopBits = 2)
        : device_(device), rfc2217_(rfc2217), baud_(baud), stopBits_(stopBits),
          port_(FreeLoopbackPort())
    {
        char dir[] = "/tmp/uls2nXXXXXX";
        if (::mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        Start();
    }
    ~Ser2net()
    {
        child_.Stop();
        ::unlink((dir_ + "/ser2net.yaml").c_str());
        ::unlink((dir_ + "/ser2net.pid").c_str());
        ::rmdir(dir_.c_str());
    }

    void Start()
    {
        std::ofstream config(dir_ + "/ser2net.yaml");
        config << "connection: &line\n"
               << "  accepter: " << (rfc2217_ ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
               << port_ << "\n"
               << "  connector: serialdev," << device_ << "," << baud_ << "n8" << stopBits_
               << ",local\n"
               << "  options:\n    max-connections: 1\n    kickolduser: false\n";
        config.close();
        child_.Start({"ser2net", "-n", "-u", "-P", dir_ + "/ser2net.pid", "-c",
                      dir_ + "/ser2net.yaml"});
        if (!WaitListening(port_, 5000))
            throw std::runtime_error("ser2net does not listen");
    }
    void Stop() { child_.Stop(); }

    int Port() const { return port_; }
    std::string Url() const
    {
        return std::string(rfc2217_ ? "rfc2217://" : "rtu+tcp://") + "127.0.0.1:" +
               std::to_string(port_);
    }

private:
    std::string device_;
    bool rfc2217_;
    int baud_, stopBits_;
    int port_;
    std::string dir_;
    Child child_;
};

// The tests' Modbus TCP gateway (ModbusTcpGateway.cpp) in front of device.
class Gateway
{
public:
    Gateway(const std::string& program, const std::string& device, int baud = 19200,
            int stopBits = 2, int waitMs = 100)
        : program_(program), device_(device), baud_(baud), stopBits_(stopBits), waitMs_(waitMs),
          port_(FreeLoopbackPort())
    {
        Start();
    }
    void Start()
    {
        child_.Start({program_, std::to_string(port_), device_, std::to_string(baud_),
                      std::to_string(stopBits_), std::to_string(waitMs_)});
        if (!WaitListening(port_, 5000))
            throw std::runtime_error("the gateway does not listen");
    }
    void Stop() { child_.Stop(); }
    int Port() const { return port_; }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    std::string program_, device_;
    int baud_, stopBits_, waitMs_;
    int port_;
    Child child_;
};

// A peer of the test's own on 127.0.0.1, as no good server behaves: each
// connection, one after another, goes to the script with a flag that says
// the test is over. The script's socket is closed when it returns.
class HostilePeer
{
public:
    using Script = std::function<void(int client, const std::atomic<bool>& stop)>;

    explicit HostilePeer(Script script)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the hostile peer cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            while (!stop_.load()) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                ++connections_;
                script(client, stop_);
                ::close(client);
            }
        });
    }
    ~HostilePeer()
    {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    std::string Url(const std::string& scheme) const
    {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }
    int Connections() const { return connections_.load(); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

namespace hostile
{
using Bytes = std::vector<uint8_t>;
using Stop = std::atomic<bool>;

// Sends all of bytes unless the test ends or the client goes; false then.
inline bool Put(int fd, const Bytes& bytes, const Stop& stop)
{
    size_t done = 0;
    while (done < bytes.size()) {
        if (stop.load())
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            return false;
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return true;
}

// Reads exactly count bytes within timeoutMs; what came, fewer on a
// timeout, the end of the test or a hang-up.
inline Bytes Take(int fd, size_t count, int timeoutMs, const Stop& stop)
{
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && !stop.load() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        uint8_t buffer[512];
        const ssize_t n =
            ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// The next Modbus TCP request whole (header and PDU); empty when none came.
inline Bytes TakeTcpRequest(int fd, int timeoutMs, const Stop& stop)
{
    Bytes header = Take(fd, 7, timeoutMs, stop);
    if (header.size() < 7)
        return {};
    const Bytes rest = Take(fd, static_cast<size_t>(header[4] << 8 | header[5]) - 1, timeoutMs, stop);
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
}

// Sends bytes again and again until the test ends or the client goes.
inline void Stream(int fd, const Bytes& bytes, const Stop& stop)
{
    Bytes block;
    while (block.size() < 16384)
        block.insert(block.end(), bytes.begin(), bytes.end());
    while (Put(fd, block, stop)) {
    }
}

// One byte every intervalMs.
inline void Drip(int fd, const Bytes& bytes, int intervalMs, const Stop& stop)
{
    for (uint8_t b : bytes) {
        if (!Put(fd, {b}, stop))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    }
}

// Holds the connection open, reading what comes, until the test ends.
inline void Linger(int fd, const Stop& stop)
{
    while (!stop.load()) {
        const Bytes got = Take(fd, 512, 50, stop);
        pollfd p{fd, POLLIN, 0};
        if (got.empty() && ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP))
            return;
    }
}

inline uint16_t Crc(const Bytes& bytes)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// The RTU answer of a detector at address to a read of its state.
inline Bytes RtuStateAnswer(uint8_t address, uint16_t state)
{
    Bytes frame{address, 0x04, 0x02, static_cast<uint8_t>(state >> 8),
                static_cast<uint8_t>(state & 0xFF)};
    const uint16_t crc = Crc(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// A Modbus TCP frame: the header as given, then unit and PDU.
inline Bytes TcpFrame(uint16_t transaction, uint16_t protocol, uint16_t length, uint8_t unit,
                      const Bytes& pdu)
{
    Bytes frame{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
                static_cast<uint8_t>(protocol >> 8),    static_cast<uint8_t>(protocol),
                static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length),
                unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

// A right answer to a Modbus TCP request for a state read.
inline Bytes TcpStateAnswer(const Bytes& request, uint16_t state)
{
    return TcpFrame(static_cast<uint16_t>(request[0] << 8 | request[1]), 0, 5, request[6],
                    {0x04, 0x02, static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state)});
}

// A raw TCP server in front of device (a pseudo-terminal) that hands what
// the device sends over in pieces, with a pause before each further piece,
// as a server that sends each byte it reads without TCP_NODELAY does: the
// pieces' sizes and the pauses go round their lists. Requests go to the
// device as they come.
inline void RelayInPieces(int fd, const std::string& device, const std::vector<size_t>& sizes,
                          const std::vector<int>& pausesMs, const Stop& stop)
{
    const int line = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line < 0)
        return;
    // The pieces go as the script sends them, not as the stack would join them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    termios t{};
    if (::tcgetattr(line, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(line, TCSANOW, &t);
    }
    size_t turn = 0;
    while (!stop.load()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {line, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0)
            continue;
        uint8_t buffer[512];
        if (p[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0 && ::write(line, buffer, static_cast<size_t>(n)) != n)
                break;
        }
        if (p[1].revents & POLLIN) {
            // The device's answer comes at once; wait for the whole of it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const ssize_t n = ::read(line, buffer, sizeof buffer);
            // Each piece at its time from the first, so that a late wake-up
            // on a busy machine does not add up over the pieces.
            auto due = std::chrono::steady_clock::now();
            for (size_t at = 0; n > 0 && at < static_cast<size_t>(n); ++turn) {
                if (at > 0) {
                    due += std::chrono::milliseconds(pausesMs[turn % pausesMs.size()]);
                    std::this_thread::sleep_until(due);
                }
                const size_t piece =
                    std::min(sizes[turn % sizes.size()], static_cast<size_t>(n) - at);
                if (!Put(fd, Bytes(buffer + at, buffer + at + piece), stop))
                    break;
                at += piece;
            }
        }
    }
    ::close(line);
}

constexpr uint8_t IAC = 255, SB = 250, SE = 240, DO = 253, WILL = 251, NOP = 241;

// RFC 2217: takes the client's offer and accepts COM port control.
inline bool AcceptComPort(int fd, const Stop& stop)
{
    return Take(fd, 9, 2000, stop).size() == 9 && Put(fd, {IAC, DO, 44, IAC, WILL, 0}, stop);
}

// RFC 2217: reads the four settings asked for and confirms each, the speed
// as confirmedBaud (0: as asked). False when they did not come.
inline bool ConfirmSettings(int fd, const Stop& stop, uint32_t confirmedBaud = 0)
{
    const Bytes asked = Take(fd, 31, 2000, stop);  // 10 for the speed, 7 for each other
    if (asked.size() < 31)
        return false;
    const uint32_t baud = confirmedBaud != 0
                              ? confirmedBaud
                              : static_cast<uint32_t>(asked[4]) << 24 | asked[5] << 16 |
                                    asked[6] << 8 | asked[7];
    const uint8_t stopBits = asked[asked.size() - 3];
    return Put(fd,
               {IAC, SB, 44, 101, static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud), IAC, SE,
                IAC, SB, 44, 102, 8, IAC, SE, IAC, SB, 44, 103, 1, IAC, SE,
                IAC, SB, 44, 104, stopBits, IAC, SE},
               stop);
}
}  // namespace hostile

}  // namespace nettest

#endif
